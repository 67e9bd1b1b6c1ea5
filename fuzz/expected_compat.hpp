// clang 14 cannot compile libstdc++ 12's <expected> (it lacks the newer concepts support), so the
// fuzz build gets this small stand-in with the members the sources use. Only the fuzz build
// force-includes it; the program itself uses the real header.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Holds an error by value; the rvalue overload of error() lets expected's converting constructor
// move the error out rather than copy it.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Lets `unexpected(e)` be written without naming E.
template <class E>
unexpected(E) -> unexpected<E>;

// Lets expected's value constructor reject unexpected<G>, so such an argument reaches the error
// constructors instead of being taken as a T.
template <class T>
struct is_unexpected_ : false_type {};
template <class E>
struct is_unexpected_<unexpected<E>> : true_type {};

template <class T, class E>
class expected {
 public:
  // Index 0 of the variant is the value and index 1 the error; has_value, operator*, value and
  // error all go by that index.
  expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // The constraint keeps copies of expected and unexpected wrappers away from this overload, so a
  // plain value such as a string literal for expected<std::string, E> lands here.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_unexpected_<remove_cvref_t<U>>::value &&
           is_constructible_v<T, U>) expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // On an error this and value() throw std::bad_variant_access from std::get.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The fallback is converted to T only when there is no value.
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  variant<T, E> v_;
};

// ok_ alone marks success; only the two unexpected constructors fill e_, and they also clear ok_.
// Calling error() on success throws std::bad_optional_access.
template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Does nothing, so `*r` still compiles on a void result.
  void operator*() const {}
  E& error() & { return e_.value(); }
  const E& error() const& { return e_.value(); }
  E&& error() && { return std::move(e_.value()); }

 private:
  optional<E> e_;
  bool ok_ = true;
};

}  // namespace std

#endif
