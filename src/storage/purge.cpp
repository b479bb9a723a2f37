// Purge operations, handed to the storage's Purger with the owner's hash.
#include "storage/internal.h"
#include "storage/storage.h"

namespace tarn::storage {

// Uses the record's own PurgeDelay, which UnmarshalJSON sets to five minutes when it is zero.
Result<int64_t> Storage::MarkPurgeable(const Context& ctx, std::string_view ownerID) const {
  return MarkPurgeableIn(ctx, ownerID, PurgeDelay);
}

// Only the 16-character hash of the owner reaches the Purger; without a Purger the count is 0 and
// the failure names the method.
Result<int64_t> Storage::MarkPurgeableIn(const Context& ctx, std::string_view ownerID, Duration delay) const {
  if (!Purger) return {0, errors::Unsupported.With("method", std::string("MarkPurgeable"))};
  return Purger->MarkPurgeableIn(ctx, hashOwnerID(ownerID), delay);
}

// Purge and PurgeAll forward unchanged, with the same unsupported failure when no Purger is
// attached.
Result<int64_t> Storage::Purge(const Context& ctx) const {
  if (!Purger) return {0, errors::Unsupported.With("method", std::string("Purge"))};
  return Purger->Purge(ctx);
}

Err Storage::PurgeAll(const Context& ctx) const {
  if (!Purger) return errors::Unsupported.With("method", std::string("PurgeAll"));
  return Purger->PurgeAll(ctx);
}

}  // namespace tarn::storage
