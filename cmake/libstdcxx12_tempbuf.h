// Forced into every C++ translation unit that clang compiles (see the top
// CMakeLists.txt).
//
// libstdc++ 12 implements std::stable_sort and std::stable_partition with
// std::get_temporary_buffer, which it marks deprecated from C++17 on. Clang
// reports that call, made inside the library's own <bits/stl_tempbuf.h>, as a
// deprecated use in every program that sorts stably, and warnings are errors
// here. The header is read once, first, with that one warning off, so the
// warning stays on everywhere else: a call of get_temporary_buffer in our own
// code is still reported.
#pragma once
#include <version>
#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE == 12
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
