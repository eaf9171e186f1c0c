#pragma once

// A C library's handle, released with that library's own function when its
// owner goes: Owned<BIO, BIO_free>.

#include <memory>

namespace logcollector {

template <auto Release>
struct ReleaseWith {
  template <class Handle>
  void operator()(Handle* handle) const {
    Release(handle);
  }
};

template <class Handle, auto Release>
using Owned = std::unique_ptr<Handle, ReleaseWith<Release>>;

}  // namespace logcollector
