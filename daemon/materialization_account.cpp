/*
 * Checks, through the request channel's account, whether the peer still owes answers for a file's
 * blocks, and whether its materialization record is settled.
 */
#include "daemon/materialization_account.hpp"

#include "materialize/request_channel.hpp"

namespace quarnix {

bool answers_owed(uint64_t ino, BlockRange blocks) {
  return request_channel().account().owed_between(ino, blocks.first, blocks.last);
}

bool answers_owed_from(uint64_t ino, const MaterializationRecord& record, uint64_t off) {
  // The byte offset becomes a block index by integer division: with 4096-byte blocks, offset 10000
  // asks from block 2 on.
  return request_channel().account().owed_from(ino, off / record.block_size);
}

bool settled(uint64_t ino, const MaterializationRecord& record) {
  return record.missing == 0 && !request_channel().account().owed_from(ino, 0);
}

}  // namespace quarnix
