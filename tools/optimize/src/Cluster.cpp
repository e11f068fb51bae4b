/*
 * Carries the optimizer's processes over MPI, or stands in for a single process when mpirun did
 * not start it; in that case the collectives return the local value alone and the migrant calls do
 * nothing. MPI matches collectives by call order, so every rank must call allGather, gatherToRoot,
 * maxToRoot and collectFiles in the same order. Migrants go round the ring as packed uint32
 * messages under their own tag. They are sent without waiting from heap-held Pending records,
 * which completeSends frees once done. waitForAll drains the ring before the destructor waits on
 * the last sends and finalizes MPI.
 */
#include "Cluster.h"

#include <mpi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace optimize {

namespace {

// Separate tags keep migrant messages and file chunks apart, so neither kind of receive can match
// the other's messages.
constexpr int kMigrantTag = 11;
constexpr int kFileTag = 12;
// Largest piece of a file per message (1 MiB); rank 0's receive buffer has the same size, so every
// chunk a rank sends fits.
constexpr std::size_t kChunk = 1 << 20;

// Migrants as one message: count, length, then the index vectors.
std::vector<std::uint32_t> pack(const std::vector<optimizer::IndexVector> &migrants) {
  // Header first. Example: two migrants of three indices each give [2, 3, a0, a1, a2, b0, b1, b2],
  // eight words. The length is taken from the first migrant, and unpack accepts only a message of
  // exactly 2 + count × length words.
  std::vector<std::uint32_t> out{static_cast<std::uint32_t>(migrants.size()),
                                 static_cast<std::uint32_t>(migrants.empty() ? 0 : migrants[0].size())};
  for (const auto &m : migrants) {
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

std::vector<optimizer::IndexVector> unpack(const std::vector<std::uint32_t> &in) {
  std::vector<optimizer::IndexVector> out;
  if (in.size() < 2) {
    return out;
  }
  // With the example above: count 2, length 3, and 2 + 2 × 3 = 8 matches the size. A zero length
  // is refused, so a header with no vectors yields nothing.
  const std::size_t count = in[0], length = in[1];
  if (length == 0 || in.size() != 2 + count * length) {
    return out; // not a message of this program: ignored
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Migrant i occupies words 2 + i × length up to, but not including, 2 + (i + 1) × length.
    out.emplace_back(in.begin() + static_cast<long>(2 + i * length),
                     in.begin() + static_cast<long>(2 + (i + 1) * length));
  }
  return out;
}

// Where each rank's text starts in the gathered whole, and the whole's
// length.
std::vector<int> offsetsOf(const std::vector<int> &lengths, int &total) {
  // Exclusive prefix sum: lengths {3, 0, 5} give offsets {0, 3, 3} and a total of 8. An empty text
  // takes no room, and its offset equals the next one's.
  std::vector<int> offsets(lengths.size(), 0);
  total = 0;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    offsets[r] = total;
    total += lengths[r];
  }
  return offsets;
}

// The gathered whole cut back into the ranks' texts.
std::vector<std::string> cut(const std::string &all, const std::vector<int> &lengths,
                             const std::vector<int> &offsets) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    // Each rank's text is the slice of its own length starting at its own offset, so the result
    // keeps rank order.
    out.push_back(all.substr(static_cast<std::size_t>(offsets[r]), static_cast<std::size_t>(lengths[r])));
  }
  return out;
}

} // namespace

// The send buffer lives beside its request because MPI reads it until the Isend completes; the
// record is freed only after completeSends sees the request done.
struct Cluster::Pending {
  MPI_Request request = MPI_REQUEST_NULL;
  std::vector<std::uint32_t> data;
};

// Looks for launcher variables (Open MPI's own, PMIx or PMI). It needs no MPI call, so it can run
// before MPI_Init.
bool Cluster::startedByMpirun() {
  return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMIX_RANK") != nullptr ||
         std::getenv("PMI_RANK") != nullptr;
}

Cluster::Cluster(int &argc, char **&argv) {
  if (!startedByMpirun()) {
    return;
  }
  int provided = 0;
  // Asks for the serialized thread level, the one-thread-at-a-time use the header describes.
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
  active_ = true;
}

Cluster::~Cluster() {
  if (active_) {
    // Outstanding migrant sends are waited for first, because their Pending buffers must stay
    // alive until the sends complete, and finalizing comes last.
    completeSends(true);
    MPI_Finalize();
  }
}

std::vector<std::string> Cluster::allGather(const std::string &text) const {
  if (!active_) {
    return {text};
  }
  // The lengths go round first so that every rank can size the gathered string and compute the
  // same offsets.
  const int length = static_cast<int>(text.size());
  std::vector<int> lengths(static_cast<std::size_t>(size_));
  MPI_Allgather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  const std::vector<int> offsets = offsetsOf(lengths, total);
  std::string all(static_cast<std::size_t>(total), '\0');
  MPI_Allgatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR,
                 MPI_COMM_WORLD);
  return cut(all, lengths, offsets);
}

std::vector<std::string> Cluster::gatherToRoot(const std::string &text) const {
  if (!active_) {
    return {text};
  }
  const int length = static_cast<int>(text.size());
  std::vector<int> lengths(static_cast<std::size_t>(size_));
  // Every rank must take part in both gathers, even though only rank 0 keeps the texts.
  MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  // Only rank 0 has the lengths (the others' stay 0).
  int total = 0;
  const std::vector<int> offsets = offsetsOf(lengths, total);
  std::string all(static_cast<std::size_t>(total), '\0');
  MPI_Gatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR, 0,
              MPI_COMM_WORLD);
  // Other ranks have received nothing, and they get an empty vector.
  if (rank_ != 0) {
    return {};
  }
  return cut(all, lengths, offsets);
}

void Cluster::maxToRoot(std::vector<double> &values) const {
  if (!active_ || values.empty()) {
    return;
  }
  std::vector<double> result(values.size());
  // Takes the element-wise maximum at rank 0. Every rank must pass vectors of the same size, and
  // only rank 0's result is defined, which is why only rank 0 copies it back.
  MPI_Reduce(values.data(), result.data(), static_cast<int>(values.size()), MPI_DOUBLE, MPI_MAX, 0,
             MPI_COMM_WORLD);
  if (rank_ == 0) {
    values = std::move(result);
  }
}

void Cluster::collectFiles(const std::string &path, std::ostream *out) const {
  if (!active_) {
    return;
  }
  if (rank_ == 0) {
    std::vector<char> buffer(kChunk);
    // Rank 0 reads ranks 1, 2, … strictly in turn, each until its empty end message. MPI keeps one
    // sender's same-tag messages in order, so each rank's chunks arrive whole and grouped.
    for (int r = 1; r < size_; ++r) {
      for (;;) {
        MPI_Status status;
        MPI_Recv(buffer.data(), static_cast<int>(kChunk), MPI_CHAR, r, kFileTag, MPI_COMM_WORLD, &status);
        int got = 0;
        MPI_Get_count(&status, MPI_CHAR, &got);
        if (got == 0) {
          break;
        }
        // A null stream still drains every message, so the senders can finish.
        if (out != nullptr) {
          out->write(buffer.data(), got);
        }
      }
    }
    return;
  }
  // If the file does not open, the loop never runs and only the empty end marker is sent, which
  // still lets rank 0 move on to the next rank.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(kChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(kChunk));
    const int got = static_cast<int>(in.gcount());
    if (got > 0) {
      MPI_Send(buffer.data(), got, MPI_CHAR, 0, kFileTag, MPI_COMM_WORLD);
    }
  }
  // A zero-length message is the end marker rank 0 stops at.
  MPI_Send(buffer.data(), 0, MPI_CHAR, 0, kFileTag, MPI_COMM_WORLD);
}

void Cluster::sendMigrants(const std::vector<optimizer::IndexVector> &migrants) {
  if (!active_ || size_ < 2 || migrants.empty()) {
    return;
  }
  // Finished sends are reclaimed first so that pending_ does not grow by one record per migration
  // for the whole run.
  completeSends(false);
  auto *p = new Pending();
  p->data = pack(migrants);
  // Sends to the next rank round the ring: on four ranks, rank 3 sends to 0.
  MPI_Isend(p->data.data(), static_cast<int>(p->data.size()), MPI_UINT32_T, (rank_ + 1) % size_, kMigrantTag,
            MPI_COMM_WORLD, &p->request);
  pending_.push_back(p);
  ++sent_;
}

bool Cluster::tryReceive(std::vector<optimizer::IndexVector> *out) {
  // The predecessor on the ring: rank 0 of four receives from (0 + 4 − 1) % 4 = 3.
  const int from = (rank_ + size_ - 1) % size_;
  int flag = 0;
  MPI_Status status;
  MPI_Iprobe(from, kMigrantTag, MPI_COMM_WORLD, &flag, &status);
  if (flag == 0) {
    return false;
  }
  int count = 0;
  // Probing first gives the message's exact size, so the receive buffer fits it.
  MPI_Get_count(&status, MPI_UINT32_T, &count);
  std::vector<std::uint32_t> data(static_cast<std::size_t>(count));
  MPI_Recv(data.data(), count, MPI_UINT32_T, from, kMigrantTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  // Counts messages, not migrants, to match sent_, which waitForAll compares against. A malformed
  // message still counts, even though unpack returns nothing for it.
  ++received_;
  if (out != nullptr) {
    for (auto &m : unpack(data)) {
      out->push_back(std::move(m));
    }
  }
  return true;
}

std::vector<optimizer::IndexVector> Cluster::receiveMigrants() {
  std::vector<optimizer::IndexVector> out;
  if (!active_ || size_ < 2) {
    return out;
  }
  // Takes every message already waiting and stops at the first empty probe; it never blocks.
  while (tryReceive(&out)) {
  }
  return out;
}

void Cluster::completeSends(bool wait) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    int done = 0;
    if (wait) {
      // Blocks until this send completes; used by the destructor and at the end of waitForAll.
      MPI_Wait(&(*it)->request, MPI_STATUS_IGNORE);
      done = 1;
    } else {
      MPI_Test(&(*it)->request, &done, MPI_STATUS_IGNORE);
    }
    if (done != 0) {
      // The record and its buffer are freed only after MPI reports the send complete.
      delete *it;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void Cluster::waitForAll() {
  if (!active_) {
    return;
  }
  MPI_Request barrier;
  // A non-blocking barrier lets this rank keep taking in its predecessor's migrants and reaping
  // its own sends while slower ranks are still searching.
  MPI_Ibarrier(MPI_COMM_WORLD, &barrier);
  for (;;) {
    int done = 0;
    MPI_Test(&barrier, &done, MPI_STATUS_IGNORE);
    if (done != 0) {
      break;
    }
    if (size_ > 1) {
      while (tryReceive(nullptr)) {
      }
    }
    completeSends(false);
    // A 20 ms sleep per round keeps the wait from occupying a processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every send was started before the barrier: take in exactly what the
  // rank before sent.
  const std::vector<std::string> counts = allGather(std::to_string(sent_));
  if (size_ > 1) {
    // Reads the predecessor's send count: on three ranks, rank 0 reads counts[2]. It then receives
    // until it has taken in that many messages.
    const int expected = std::atoi(counts[static_cast<std::size_t>((rank_ + size_ - 1) % size_)].c_str());
    while (received_ < expected) {
      if (!tryReceive(nullptr)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // By now every send has been matched by the successor's receives, so waiting on them returns.
  completeSends(true);
}

void Cluster::abort(int code) const {
  if (active_) {
    // MPI_Abort ends every rank of the job. A process outside MPI exits directly with the code,
    // running no destructors.
    MPI_Abort(MPI_COMM_WORLD, code);
  }
  std::_Exit(code);
}

} // namespace optimize
