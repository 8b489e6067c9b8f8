/*
 * Seals and opens records with ChaCha20-Poly1305 under a key read fresh from the key file on every
 * call and wiped when the call ends. A missing key file is created on first use, and processes
 * that race to create it all end up with the same key. A sealed blob is nonce, then ciphertext,
 * then tag, with kDescription bound as associated data. Every failure is returned as a uint32
 * code, either a named constant or an errno mapped through windows_code_of_errno.
 */
#include "state/posix/sealer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <nettle/chacha-poly1305.h>

#include "base/bytes.h"
#include "base/random.h"
#include "files/posix/errno_codes.h"

namespace hoplark::host {

namespace fs = std::filesystem;

namespace {

using Key = std::array<std::uint8_t, CHACHA_POLY1305_KEY_SIZE>;

constexpr std::uint32_t kInvalidArgument = 0x80070057;
constexpr std::uint32_t kAccessDenied = 0x80070005;
constexpr std::uint32_t kInvalidData = 0x8007000D;
constexpr std::uint32_t kInternalError = 0x8007054F;
constexpr std::string_view kDescription = "Hoplark";  // bound to every blob as associated data

// An errno that windows_code_of_errno cannot map falls back to one fixed Windows code before it is
// wrapped.
std::uint32_t hresult_of_errno(int err) {
  return hresult_from_windows_error(windows_code_of_errno(err, ErrnoContext::Open).value_or(1359));
}

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { secure_wipe(key.data(), key.size()); }
};

// The fresh key goes to a temp file opened exclusively with mode 0600, is fsynced, and is then
// hard-linked to the final name. Because link never replaces a file, the first process to link
// wins, and a loser's EEXIST still counts as success, so every process loads the winner's key.
std::expected<void, std::uint32_t> make_key_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(hresult_of_errno(ec.value()));
  auto tag = random_bytes<8>();
  auto fresh = random_bytes<CHACHA_POLY1305_KEY_SIZE>();
  if (!tag || !fresh) return std::unexpected(kInternalError);
  auto temp = path;
  // For example, "sealing.key.new-" followed by 16 hex digits made from 8 random bytes, so
  // concurrent creators never share a temp file.
  temp += ".new-" + hex_lower(*tag);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(hresult_of_errno(errno));
  bool ok = ::write(fd, fresh->data(), fresh->size()) == static_cast<ssize_t>(fresh->size()) && ::fsync(fd) == 0;
  // errno is saved here because close and the wipe below may change it.
  int err = errno;
  ::close(fd);
  secure_wipe(fresh->data(), fresh->size());
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {  // EEXIST: another process made it first
    ok = false;
    err = errno;
  }
  ::unlink(temp.c_str());
  if (!ok) return std::unexpected(hresult_of_errno(err));
  return {};
}

// ENOENT triggers one attempt to create the file, followed by a second open; any other open
// failure is returned as is.
std::expected<void, std::uint32_t> load_key(const fs::path& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (auto made = make_key_file(path); !made) return made;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(hresult_of_errno(errno));
  struct stat st {};
  std::uint32_t refusal = 0;
  if (::fstat(fd, &st) != 0) {
    refusal = hresult_of_errno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    refusal = kAccessDenied;  // a key others may read protects nothing
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    refusal = kInvalidData;
  } else if (::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    refusal = kInvalidData;
  }
  ::close(fd);
  if (refusal != 0) return std::unexpected(refusal);
  return {};
}

}  // namespace

// The output length is nonce size plus input plus digest size; with nettle's 12-byte nonce and
// 16-byte digest, the 40-byte self-test sample seals to 68 bytes.
std::expected<std::string, std::uint32_t> FileKeySealer::seal(std::string_view bytes) const {
  if (bytes.size() >= (std::uint64_t{1} << 32)) return std::unexpected(kInvalidArgument);
  KeyHolder k;
  if (auto loaded = load_key(key_file_, k.key); !loaded) return std::unexpected(loaded.error());
  // A fresh nonce on each call means sealing the same bytes twice gives different blobs.
  auto nonce = random_bytes<CHACHA_POLY1305_NONCE_SIZE>();
  if (!nonce) return std::unexpected(kInternalError);

  std::string out(nonce->size() + bytes.size() + CHACHA_POLY1305_DIGEST_SIZE, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  std::copy(nonce->begin(), nonce->end(), o);
  chacha_poly1305_ctx ctx{};
  chacha_poly1305_set_key(&ctx, k.key.data());
  chacha_poly1305_set_nonce(&ctx, nonce->data());
  // The associated data must be fed before encryption, and open feeds the same bytes, so the tag
  // covers it.
  chacha_poly1305_update(&ctx, kDescription.size(), reinterpret_cast<const std::uint8_t*>(kDescription.data()));
  chacha_poly1305_encrypt(&ctx, bytes.size(), o + nonce->size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  chacha_poly1305_digest(&ctx, CHACHA_POLY1305_DIGEST_SIZE, o + nonce->size() + bytes.size());
  // The context holds the key state, so it is wiped as well as the key.
  secure_wipe(&ctx, sizeof ctx);
  return out;
}

// A blob shorter than nonce plus tag is refused before the key file is touched, so such a blob
// never causes a key file to be created.
std::expected<std::string, std::uint32_t> FileKeySealer::open(std::string_view sealed) const {
  if (sealed.size() >= (std::uint64_t{1} << 32)) return std::unexpected(kInvalidArgument);
  constexpr std::size_t kOverhead = CHACHA_POLY1305_NONCE_SIZE + CHACHA_POLY1305_DIGEST_SIZE;
  if (sealed.size() < kOverhead) return std::unexpected(kInvalidData);
  KeyHolder k;
  if (auto loaded = load_key(key_file_, k.key); !loaded) return std::unexpected(loaded.error());

  auto* in = reinterpret_cast<const std::uint8_t*>(sealed.data());
  // For example, a 68-byte blob leaves n = 68 - 28 = 40 bytes of plaintext.
  std::size_t n = sealed.size() - kOverhead;
  std::string plain(n, '\0');
  std::array<std::uint8_t, CHACHA_POLY1305_DIGEST_SIZE> tag{};
  chacha_poly1305_ctx ctx{};
  chacha_poly1305_set_key(&ctx, k.key.data());
  chacha_poly1305_set_nonce(&ctx, in);
  chacha_poly1305_update(&ctx, kDescription.size(), reinterpret_cast<const std::uint8_t*>(kDescription.data()));
  chacha_poly1305_decrypt(&ctx, n, reinterpret_cast<std::uint8_t*>(plain.data()), in + CHACHA_POLY1305_NONCE_SIZE);
  chacha_poly1305_digest(&ctx, tag.size(), tag.data());
  secure_wipe(&ctx, sizeof ctx);
  std::string_view expected(reinterpret_cast<const char*>(in + CHACHA_POLY1305_NONCE_SIZE + n), tag.size());
  if (!constant_time_equal(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()), expected)) {
    secure_wipe(plain);
    return std::unexpected(kInvalidData);  // sealed under another key, or altered
  }
  return plain;
}

// Only an absolute XDG_CONFIG_HOME is used; an empty or relative one falls through to HOME, and a
// missing HOME gives "/.config/hoplark/sealing.key".
fs::path default_sealing_key_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "hoplark" / "sealing.key";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "hoplark" / "sealing.key";
}

// One sealer per process, built on the first call; initialising a function-local static is
// thread-safe in C++.
std::shared_ptr<const Sealer> system_sealer() {
  static const auto sealer = std::make_shared<const FileKeySealer>(default_sealing_key_file());
  return sealer;
}

}  // namespace hoplark::host
