// The processes of a run started by mpirun (Open MPI), or the one process of
// a run started directly. Every call is made by one thread at a time: the
// main thread before and after the search, the search's own thread (for
// migrants) while it runs.
#pragma once

#include "optimizer/Interfaces.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace optimize {

class Cluster {
public:
  // Joins the MPI job when the program was started by mpirun; otherwise the
  // process is a cluster of one and nothing of MPI is touched.
  Cluster(int &argc, char **&argv);
  ~Cluster();
  Cluster(const Cluster &) = delete;
  Cluster &operator=(const Cluster &) = delete;

  static bool startedByMpirun();
  bool active() const { return active_; }
  int rank() const { return rank_; }
  int size() const { return size_; }

  // Every rank's text, in rank order, on every rank (collective).
  std::vector<std::string> allGather(const std::string &text) const;
  // Rank 0 gets every rank's text in rank order; the others get nothing.
  std::vector<std::string> gatherToRoot(const std::string &text) const;
  // Rank 0 gets the largest value of each entry over the ranks.
  void maxToRoot(std::vector<double> &values) const;
  // Each rank's file, appended in rank order to `out` on rank 0 (rank 0's
  // own part is not sent: it is in `out` already).
  void collectFiles(const std::string &path, std::ostream *out) const;

  // Migrants go round a ring: each rank sends to the next and receives
  // from the one before. Neither call waits.
  void sendMigrants(const std::vector<optimizer::IndexVector> &migrants);
  std::vector<optimizer::IndexVector> receiveMigrants();
  // Called once the search has ended: returns when every rank's search has
  // ended, without keeping a processor busy meanwhile, having taken in (and
  // dropped) every migrant still on its way.
  void waitForAll();
  int migrantsSent() const { return sent_; }
  int migrantsReceived() const { return received_; }

  // Ends every process of the job at once.
  [[noreturn]] void abort(int code) const;

private:
  bool tryReceive(std::vector<optimizer::IndexVector> *out);
  void completeSends(bool wait);

  bool active_ = false;
  int rank_ = 0;
  int size_ = 1;
  int sent_ = 0;
  int received_ = 0;
  struct Pending;
  std::vector<Pending *> pending_;
};

} // namespace optimize
