#pragma once
// Fixed-size vectors and matrices for the fusion maths (3 x 3 position covariances, the 6-state track filter):
// values on the stack, row-major, no allocation. Only what triangulation and the filter need; callable from any
// thread (plain values).

#include <array>
#include <cmath>
#include <cstddef>

namespace fusion {

// A place or a displacement in the local frame: {east, north, up} in metres.
using TVec3 = std::array<double, 3>;

template <std::size_t R, std::size_t C> struct TMat {
  std::array<double, R * C> v{};

  double &operator()(std::size_t r, std::size_t c) { return v[r * C + c]; }
  double operator()(std::size_t r, std::size_t c) const { return v[r * C + c]; }

  static TMat Identity() requires(R == C) {
    TMat m;
    for (std::size_t i = 0; i < R; ++i) {
      m(i, i) = 1.0;
    }
    return m;
  }
};

using TMat3 = TMat<3, 3>;

template <std::size_t R, std::size_t K, std::size_t C> TMat<R, C> operator*(const TMat<R, K> &a, const TMat<K, C> &b) {
  TMat<R, C> m;
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t k = 0; k < K; ++k) {
      const double x = a(r, k);
      if (x == 0.0) {
        continue;
      }
      for (std::size_t c = 0; c < C; ++c) {
        m(r, c) += x * b(k, c);
      }
    }
  }
  return m;
}

template <std::size_t R, std::size_t C> TMat<R, C> operator+(TMat<R, C> a, const TMat<R, C> &b) {
  for (std::size_t i = 0; i < R * C; ++i) {
    a.v[i] += b.v[i];
  }
  return a;
}

template <std::size_t R, std::size_t C> TMat<R, C> operator-(TMat<R, C> a, const TMat<R, C> &b) {
  for (std::size_t i = 0; i < R * C; ++i) {
    a.v[i] -= b.v[i];
  }
  return a;
}

template <std::size_t R, std::size_t C> TMat<C, R> Transpose(const TMat<R, C> &a) {
  TMat<C, R> m;
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      m(c, r) = a(r, c);
    }
  }
  return m;
}

// (a + a^T) / 2: keeps a covariance symmetric against rounding after many updates.
template <std::size_t N> TMat<N, N> Symmetrised(const TMat<N, N> &a) {
  TMat<N, N> m;
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t c = 0; c < N; ++c) {
      m(r, c) = 0.5 * (a(r, c) + a(c, r));
    }
  }
  return m;
}

// Cholesky factor L (lower, a = L L^T) of the leading n x n block of a symmetric matrix (n <= N, so a 2-D
// problem can use the 3 x 3 storage). False when a pivot is not clearly positive against the size of the
// diagonal: the matrix is singular or not positive definite to working precision.
template <std::size_t N> bool Cholesky(const TMat<N, N> &a, TMat<N, N> &l, std::size_t n = N) {
  l = TMat<N, N>{};
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    scale = std::fmax(scale, std::fabs(a(i, i)));
  }
  if (!(scale > 0.0) || !std::isfinite(scale)) {
    return false;
  }
  const double tiny = scale * 1e-12;
  for (std::size_t j = 0; j < n; ++j) {
    double d = a(j, j);
    for (std::size_t k = 0; k < j; ++k) {
      d -= l(j, k) * l(j, k);
    }
    if (!(d > tiny)) {
      return false;
    }
    l(j, j) = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a(i, j);
      for (std::size_t k = 0; k < j; ++k) {
        s -= l(i, k) * l(j, k);
      }
      l(i, j) = s / l(j, j);
    }
  }
  return true;
}

// Solves L L^T x = b for the leading n entries.
template <std::size_t N> TMat<N, 1> CholeskySolve(const TMat<N, N> &l, TMat<N, 1> b, std::size_t n = N) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      b.v[i] -= l(i, k) * b.v[k];
    }
    b.v[i] /= l(i, i);
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) {
      b.v[i] -= l(k, i) * b.v[k];
    }
    b.v[i] /= l(i, i);
  }
  return b;
}

// Inverse of L L^T in the leading n x n block, zeros elsewhere.
template <std::size_t N> TMat<N, N> CholeskyInverse(const TMat<N, N> &l, std::size_t n = N) {
  TMat<N, N> inv;
  for (std::size_t c = 0; c < n; ++c) {
    TMat<N, 1> e;
    e.v[c] = 1.0;
    const TMat<N, 1> x = CholeskySolve(l, e, n);
    for (std::size_t r = 0; r < n; ++r) {
      inv(r, c) = x.v[r];
    }
  }
  return Symmetrised(inv);
}

} // namespace fusion
