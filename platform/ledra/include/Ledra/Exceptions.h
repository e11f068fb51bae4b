#pragma once

#include <exception>
#include <string>

// Errors of the message model and the transport layer carry a text.
class GenericException : public std::exception {
public:
  explicit GenericException(const char *text) : text_(text ? text : "") {}
  explicit GenericException(const std::string &text) : text_(text) {}
  GenericException(const GenericException &) = default;
  GenericException &operator=(const GenericException &) = default;
  ~GenericException() override = default;

  const char *getMessage() const { return text_.c_str(); }
  const char *what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

// A login that the server refused, or that could not be carried out.
class AuthenticationException : public GenericException {
public:
  using GenericException::GenericException;
};
