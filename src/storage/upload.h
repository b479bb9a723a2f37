// The options of an upload (Storage::Upload, upload.cpp).
//
// Thread-safety: a value.
#pragma once

#include <string>

#include "core/types/crypto_algorithm.h"
#include "storage/storage.h"

namespace tarn::storage {

struct UploadOptions {
  // The Authorization header of the download; none when empty.
  std::string Authorization;
  // How the downloaded bytes are decrypted on the way to the Uploader.
  CryptoAlgorithm Algorithm = CryptoAlgorithm::NONE;
  // The decryption key: 16, 24 or 32 bytes for AESCTR.
  std::string Key;
};

}  // namespace tarn::storage
