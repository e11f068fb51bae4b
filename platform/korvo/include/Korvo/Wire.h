/*
 * Converts RTMP header and AMF value fields between their big-endian wire order and host order.
 * The 16- and 24-bit helpers build values from single bytes by shifts, so they are the same on any
 * host. The 32- and 64-bit helpers memcpy into an integer and then byte-swap, but only when
 * std::endian, checked at compile time, reports a host of the other order; memcpy keeps unaligned
 * payload pointers from being cast to wider types.
 */
#pragma once

// Big-endian loads and stores of the fields in RTMP headers and AMF values.

#include <bit>
#include <cstdint>
#include <cstring>

namespace korvo {

inline uint32_t fromBig32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap32(v);
  return v;
}
inline uint64_t fromBig64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap64(v);
  return v;
}
// Swaps only on a big-endian host, the reverse of fromBig32.
inline uint32_t fromLittle32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big)
    return __builtin_bswap32(v);
  return v;
}

inline uint32_t loadU16(const uint8_t *p) {
  return uint32_t(p[0]) << 8 | p[1];
}
// Example: bytes 01 02 03 give 0x010203.
inline uint32_t loadU24(const uint8_t *p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t loadU32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return fromBig32(v);
}
// The message stream id is the one little-endian field of RTMP.
inline uint32_t loadU32Le(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return fromLittle32(v);
}
// The eight bytes are an IEEE double in big-endian order, swapped as an integer and then copied
// into a double.
inline double loadDouble(const uint8_t *p) {
  uint64_t bits;
  std::memcpy(&bits, p, 8);
  bits = fromBig64(bits);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

inline void storeU16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void storeU24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void storeU32(uint8_t *p, uint32_t v) {
  v = fromBig32(v);
  std::memcpy(p, &v, 4);
}
inline void storeU32Le(uint8_t *p, uint32_t v) {
  v = fromLittle32(v);
  std::memcpy(p, &v, 4);
}
inline void storeDouble(uint8_t *p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  bits = fromBig64(bits);
  std::memcpy(p, &bits, 8);
}

} // namespace korvo
