// Powers of the lanes' multipliers, for kernels that build tables of their
// own (kernels-avx2.cpp); defined with the fast feed's drivers in
// fast-feed.cpp. R-free.
#pragma once

#include <cstdint>

// P^n of lane 0 or 1.
std::uint64_t lane_power(int lane, std::uint64_t n);

// `value` as four signed 16-bit pieces, piece p weighing 2^(16 p): the
// operands of the kernels' 16-bit multiply-adds.
void signed_pieces(std::uint64_t value, std::int16_t pieces[4]);
