// Documents kept in an S3 bucket (or an S3-compatible store): s3://BUCKET/KEY
// names one document, s3://BUCKET/PREFIX/ a location of named backups
// (location.h). Wherever a command reads or writes a document file, such a
// name works too.
//
// The credentials and the endpoint come from the usual AWS variables
// (s3/client.h), with --s3-endpoint and --s3-region (or the configuration
// file's s3_endpoint and s3_region) over them.
//
// Thread-safety: called from the main thread of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/location.h"
#include "core/errors/result.h"
#include "core/types/byte_sink.h"

namespace tarn::cmd {

struct Options;

// Whether `where` names an object or a prefix of a bucket.
bool IsS3(std::string_view where);

// Makes a document into the object `where` (s3://BUCKET/KEY). The object
// appears only once complete: a failed or interrupted upload leaves the
// object as it was, and no incomplete upload behind.
[[nodiscard]] Err WriteS3(const Options& options, std::string_view where,
                          const std::function<Err(const ByteSink&)>& produce);
// Gives the stored bytes of the object `where` to `sink` as they arrive.
[[nodiscard]] Err ReadS3(const Options& options, std::string_view where, const ByteSink& sink);
// Whether the object `where` exists.
Result<bool> S3Exists(const Options& options, std::string_view where);

// The store of the location `where` (s3://BUCKET/PREFIX/).
Result<std::unique_ptr<BackupStore>> OpenS3Store(const Options& options, std::string_view where);

}  // namespace tarn::cmd
