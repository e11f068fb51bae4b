#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace optimizer {

// The fork-join group of a run's parallel phases. The thread that calls run()
// is member 0; the other members are helper threads made on first need and
// kept until the team is destroyed, so that phase after phase (generation
// after generation) costs no thread creation. Each phase gets exactly the
// size it asks for; nothing adjusts it.
class ThreadTeam {
public:
  ThreadTeam() = default;
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam &) = delete;
  ThreadTeam &operator=(const ThreadTeam &) = delete;

  // Runs body(0) ... body(count - 1), one per member, and returns when all
  // have returned. Should the system refuse a helper thread, the members
  // there are take the remaining bodies in turn. The first exception a body
  // lets out is raised here once every body has ended.
  void run(int count, const std::function<void(int)> &body);

  // Members made so far, the caller included.
  int size() const { return static_cast<int>(helpers_.size()) + 1; }

private:
  void helperLoop(int member);
  void runSlots(int member, int members);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t phase_ = 0;
  int pending_ = 0;
  int members_ = 0; // members that take part in the current phase
  int count_ = 0;
  const std::function<void(int)> *body_ = nullptr;
  std::exception_ptr error_;
  bool quit_ = false;
};

} // namespace optimizer
