// CBOR as its bytes show it: the raw form of the devkit host's lines. The JSON view (convert.h) sorts
// map keys and turns byte strings into base64, so it cannot show a map's own order, a tag or an
// indefinite-length item; these two can.
//
// `cbor_diagnostic` writes one CBOR item in diagnostic notation (RFC 8949, section 8): integers in
// decimal; byte strings as h'hex'; text strings as JSON strings; arrays [a, b] and maps {k: v, ...}
// in their own order; tags as N(item); floats of every width with a decimal point or an exponent
// (1.5, 1.0e+300, Infinity, -Infinity, NaN); false, true, null, undefined and simple(N); an
// indefinite-length item with `_`: (_ h'01', h'02'), (_ "a", "b"), ''_ and ""_ when it has no chunks,
// [_ 1, 2], {_ "a": 1}. Bytes that do not read as one item give what was read up to the fault and then
// "<unreadable: why>" (a truncated array: "[1, <unreadable: cbor ended early>"; bytes left after the
// item: "0 <unreadable: 1 byte after the item>"). No bytes give an empty text. It reads without
// recursion and allocates nothing from a count it reads: the text grows with the bytes read.
//
// Both functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velkor::devkit {

std::string cbor_diagnostic(std::span<const std::uint8_t> bytes);

// The bytes in lowercase hexadecimal, two digits each.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace velkor::devkit
