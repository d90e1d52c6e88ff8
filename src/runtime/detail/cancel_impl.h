// Template definitions; included at the end of the public header.
#pragma once
