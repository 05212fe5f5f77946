// function_ref.hpp: a non-owning reference to a callable, for passing tasks across a .cpp boundary.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace extractor {

// A callable other than `Self` that can be called as R(Args...).
template <class F, class Self, class R, class... Args>
concept ReferableAs =
    !std::is_same_v<std::remove_cvref_t<F>, Self> && std::is_invocable_r_v<R, F&, Args...>;

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit on purpose, like a function pointer.
  template <ReferableAs<FunctionRef, R, Args...> F>
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace extractor
