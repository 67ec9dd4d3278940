// The one-dimensional transforms of H.264, in place, for any type with +, - and an arithmetic >>:
// integers in the portable kernels, vectors of lanes in the others.
//
// They are always inlined, so that a copy compiled for a wider instruction set can never stand in
// for the others at link time.
#pragma once

namespace h264 {

template <typename T>
[[gnu::always_inline]] inline void ForwardButterflies(T (&x)[4]) {
  const T s03 = x[0] + x[3], d03 = x[0] - x[3];
  const T s12 = x[1] + x[2], d12 = x[1] - x[2];
  x[0] = s03 + s12;
  x[1] = d03 + d03 + d12;
  x[2] = s03 - s12;
  x[3] = d03 - d12 - d12;
}

template <typename T>
[[gnu::always_inline]] inline void InverseButterflies(T (&x)[4]) {
  const T e0 = x[0] + x[2], e1 = x[0] - x[2];
  const T e2 = (x[1] >> 1) - x[3], e3 = x[1] + (x[3] >> 1);
  x[0] = e0 + e3;
  x[1] = e1 + e2;
  x[2] = e1 - e2;
  x[3] = e0 - e3;
}

// Its own inverse, up to a factor of 4.
template <typename T>
[[gnu::always_inline]] inline void HadamardButterflies(T (&x)[4]) {
  const T s01 = x[0] + x[1], d01 = x[0] - x[1];
  const T s23 = x[2] + x[3], d23 = x[2] - x[3];
  x[0] = s01 + s23;
  x[1] = s01 - s23;
  x[2] = d01 - d23;
  x[3] = d01 + d23;
}

template <typename T>
[[gnu::always_inline]] inline void ForwardButterflies(T (&x)[8]) {
  const T s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
  const T d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
  const T a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const T a4 = d16 + d25 + d07 + (d07 >> 1);
  const T a5 = d07 - d34 - d25 - (d25 >> 1);
  const T a6 = d07 + d34 - d16 - (d16 >> 1);
  const T a7 = d16 - d25 + d34 + (d34 >> 1);
  x[0] = a0 + a1;
  x[1] = a4 + (a7 >> 2);
  x[2] = a2 + (a3 >> 1);
  x[3] = a5 + (a6 >> 2);
  x[4] = a0 - a1;
  x[5] = a6 - (a5 >> 2);
  x[6] = (a2 >> 1) - a3;
  x[7] = (a4 >> 2) - a7;
}

template <typename T>
[[gnu::always_inline]] inline void InverseButterflies(T (&x)[8]) {
  T even[4] = {x[0], x[2], x[4], x[6]};
  InverseButterflies(even);
  const T a1 = x[5] - x[3] - x[7] - (x[7] >> 1);
  const T a3 = x[1] + x[7] - x[3] - (x[3] >> 1);
  const T a5 = x[7] - x[1] + x[5] + (x[5] >> 1);
  const T a7 = x[3] + x[5] + x[1] + (x[1] >> 1);
  const T odd[4] = {a7 - (a1 >> 2), (a3 >> 2) - a5, a3 + (a5 >> 2), a1 + (a7 >> 2)};
  for (int i = 0; i < 4; ++i) {
    x[i] = even[i] + odd[i];
    x[7 - i] = even[i] - odd[i];
  }
}

}  // namespace h264
