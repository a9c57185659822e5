// Typed errors that kernels throw; the frame maps each class to the Python exception of the
// same name and keeps the message text exactly as thrown.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace lumora {

// Base of every designed error. Kernels throw the concrete classes below. A message may quote
// caller text, which can hold NUL bytes: what() ends at the first of them, message() is whole.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
  explicit Error(const char* message) : Error(std::string(message)) {}

  const std::string& message() const noexcept { return *message_; }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> message_;
};

class ValueError : public Error {
 public:
  using Error::Error;
};
class TypeError : public Error {
 public:
  using Error::Error;
};
class RuntimeError : public Error {
 public:
  using Error::Error;
};
class IndexError : public Error {
 public:
  using Error::Error;
};
class OverflowError : public Error {
 public:
  using Error::Error;
};
class KeyError : public Error {
 public:
  using Error::Error;
};
// Operating-system failure with the system's error text already in the message.
class OSError : public Error {
 public:
  using Error::Error;
};
class FileNotFoundError : public Error {
 public:
  using Error::Error;
};
class KeyboardInterrupt : public Error {
 public:
  using Error::Error;
};
// An internal consistency check failed (index out of range, unsupported option that a caller
// can still reach). Surfaces as the module's internal-fault exception, not as a crash.
class InternalFault : public Error {
 public:
  using Error::Error;
};

}  // namespace lumora
