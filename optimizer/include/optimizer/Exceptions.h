#pragma once

#include <exception>
#include <stdexcept>
#include <string>

// A violated precondition or internal check.
class AssertException : public std::logic_error {
public:
  explicit AssertException(const std::string &message);
  ~AssertException() override;
  const char *what() const noexcept override;
  virtual const char *className() const;
  virtual const wchar_t *classNameW() const;
};

namespace optimizer {

// The evaluation of one combination failed; the run goes on.
class OptimizerException : public std::exception {
public:
  explicit OptimizerException(const std::string &message);
  OptimizerException(const OptimizerException &other);
  OptimizerException &operator=(const OptimizerException &other);
  ~OptimizerException() override;
  const char *what() const noexcept override;

private:
  std::string message_;
};

// The backtest environment itself is broken; the run ends.
class OptimizerCriticalException : public OptimizerException {
public:
  explicit OptimizerCriticalException(const std::string &message);
  OptimizerCriticalException(const OptimizerCriticalException &other);
  OptimizerCriticalException &operator=(const OptimizerCriticalException &other);
  ~OptimizerCriticalException() override;
};

// The text of an AssertException raised without a message of its own.
extern const char *const kAssertionFailedText;

// Raises AssertException with `message` (or kAssertionFailedText) when
// `condition` is false.
void assertCondition(bool condition, const char *message = nullptr);
inline void assertCondition(bool condition, const std::string &message) {
  assertCondition(condition, message.c_str());
}

} // namespace optimizer
