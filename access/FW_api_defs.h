// What every header of the board library shares so that it serves C (C11)
// and C++ callers alike: the fixed-width types, and the three forms its
// constants take in each language.
//
//   FW_CONSTANT(type, name, value)       a named value: constexpr in C++,
//                                        a static const object in C
//   FW_INT_CONSTANT(type, name, value)   a small number (a size, a register
//                                        number, a mask, a code): constexpr
//                                        in C++, an enumerator in C, so that
//                                        it sizes arrays and labels cases
//                                        there too
//   FW_CONSTEXPR                         a small computation: constexpr in
//                                        C++, static inline in C
//
// The operations have C linkage in both languages.
#ifndef FW_API_DEFS_H
#define FW_API_DEFS_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define FW_CONSTANT(type, name, value) inline constexpr type name = value
#define FW_INT_CONSTANT(type, name, value) inline constexpr type name = value
#define FW_CONSTEXPR constexpr
#else
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#define FW_CONSTANT(type, name, value) static const type name = value
#define FW_INT_CONSTANT(type, name, value) enum { name = value }
#define FW_CONSTEXPR static inline
#endif

#endif
