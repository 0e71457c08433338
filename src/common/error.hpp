#pragma once

// Error values. Operations return `Result<T>`; an `Error` carries the text a user sees, and
// wrapping builds "message: cause" the way every failure of the tool reads.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zelkctl {

class [[nodiscard]] Error {
 public:
  // What a caller may need to branch on; most errors are `other`. `no_space`: the file system (or the
  // quota) is full.
  enum class Kind { other, not_found, timeout, no_space };

  explicit Error(std::string text, Kind kind = Kind::other) : text_(std::move(text)), kind_(kind) {}

  // "message: cause", keeping the cause's kind.
  static Error wrap(const std::string& message, const Error& cause) {
    return Error(message + ": " + cause.text_, cause.kind_);
  }
  // The error of a failed system call: the system's text for `errnum`.
  static Error fromErrno(int errnum);
  // "<operation> <path>: <system's text>", as in "open /opt/zelk/conf/conf.json: no such file or directory".
  static Error fromErrno(const std::string& operation, const std::string& path, int errnum);

  // This error, keeping `cause` as what went wrong underneath, for errors whose text deliberately does not
  // name it (a message for the user that says what to do rather than what failed). The text is unchanged.
  Error causedBy(Error cause) const {
    Error out = *this;
    out.cause_ = std::make_shared<const Error>(std::move(cause));
    return out;
  }
  // The cause kept by `causedBy`, or nullptr.
  const Error* cause() const { return cause_.get(); }

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  // Errors are equal when they read alike; a kept cause plays no part.
  bool operator==(const Error& other) const { return text_ == other.text_ && kind_ == other.kind_; }

 private:
  std::string text_;
  Kind kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace zelkctl

// The arguments of these macros are expressions and declarations (`auto x`), which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)

// Return the error of `expr_` from the enclosing function when it failed.
#define ZELK_TRY(expr_)                                                      \
  do {                                                                       \
    auto&& zelk_try_result_ = (expr_);                                       \
    if (!zelk_try_result_) return std::unexpected(zelk_try_result_.error()); \
  } while (false)

#define ZELK_CONCAT_INNER_(a_, b_) a_##b_
#define ZELK_CONCAT_(a_, b_) ZELK_CONCAT_INNER_(a_, b_)

// Assign the value of `expr_` to `target_` (which may be a declaration such as `auto x`), or return
// its error from the enclosing function.
#define ZELK_TRY_ASSIGN(target_, expr_) ZELK_TRY_ASSIGN_IMPL_(ZELK_CONCAT_(zelk_try_result_, __LINE__), target_, expr_)
#define ZELK_TRY_ASSIGN_IMPL_(tmp_, target_, expr_)           \
  auto tmp_ = (expr_);                                        \
  if (!tmp_) return std::unexpected(std::move(tmp_).error()); \
  target_ = std::move(*tmp_)

// NOLINTEND(bugprone-macro-parentheses)
