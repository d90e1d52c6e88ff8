// Marks a function of the C embedding interface: C linkage and visible from
// the shared library (everything else is hidden).
#pragma once

#ifndef ZELPOR_API
#define ZELPOR_API extern "C" __attribute__((visibility("default")))
#endif
