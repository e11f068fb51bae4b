/*
 * Creates, frees and reconfigures the receive table of one connection, refusing any chunk size
 * that is zero or above the protocol maximum before it is stored.
 */
#include "ChunkTable.h"

#include "Korvo/Markers.h"
#include "Tilvan/Logger.h"

#include <cstring>

zvrt_chunk_table::zvrt_chunk_table() {
  // No short chunk stream id has a slot yet; memset can fill the array because kNoSlot is a single
  // byte.
  std::memset(slotOfShortId, kNoSlot, sizeof slotOfShortId);
}

zvrt_chunk_table *zvrt_rtmp_init(uint32_t chunkSize, Tilvan::Logger *logger) {
  if (chunkSize == 0 || chunkSize > korvo::chunk::kMaxChunkSize)
    return nullptr;
  auto *t = new (std::nothrow) zvrt_chunk_table;
  if (!t)
    return nullptr;
  t->chunkSize = chunkSize;
  t->logger = logger;
  return t;
}

void zvrt_rtmp_free(zvrt_chunk_table *table) {
  delete table;
}

int zvrt_rtmp_change_chunk_size(zvrt_chunk_table *table, uint32_t chunkSize) {
  if (!table)
    return ZVRT_ERROR;
  if (chunkSize == 0 || chunkSize > korvo::chunk::kMaxChunkSize) {
    if (table->logger)
      Tilvan::errorMessage(*table->logger, "Refused chunk size %u", chunkSize);
    return ZVRT_ERROR;
  }
  table->chunkSize = chunkSize;
  // The chunk size is part of the receive state, so the generation changes with it, as it does for
  // every other change to that state.
  ++table->generation;
  return ZVRT_OK;
}

uint32_t zvrt_rtmp_chunk_size(const zvrt_chunk_table *table) {
  return table ? table->chunkSize : 0;
}
