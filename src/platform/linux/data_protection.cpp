// Per-user data protection: AES-256-GCM under a random key that only this user's account can read.
//
// Blob layout: one version byte (1), a 12-byte random nonce, the ciphertext, the 16-byte tag.  The version
// byte is authenticated as additional data, so no byte of the blob can change unnoticed.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/linux/linux_platform.hpp"
#include "platform/try.hpp"

namespace zul::platform {

namespace {

constexpr unsigned char BLOB_VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr const char* KEY_DIR_NAME = "ZUL";
constexpr const char* KEY_FILE_NAME = "pin.key";

// The key, wiped when it goes out of scope.
struct Key {
    std::array<unsigned char, KEY_SIZE> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class OwnedFd {
  public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    ~OwnedFd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::unexpected<IoError> crypto_error() {
    return std::unexpected(IoError::custom(IoKind::Other, "data protection failed"));
}

// Reads the key from an open key folder.  Nothing when there is no key file; an error when the entry is
// not a regular file of this user holding exactly one key.
IoResult<bool> read_key_at(int dir_fd, Key& key) {
    OwnedFd fd(::openat(dir_fd, KEY_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return false;
        return last_os_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return last_os_error();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(KEY_SIZE)) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, "invalid key file"));
    }
    std::size_t done = 0;
    while (done < KEY_SIZE) {
        ssize_t n = ::read(fd.get(), key.bytes.data() + done, KEY_SIZE - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return last_os_error();
        if (n == 0)
            return std::unexpected(IoError::custom(IoKind::InvalidData, "invalid key file"));
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a new random key under a temporary name and links it into place: link() never replaces, so of
// two processes creating the key at once exactly one wins and the other reads the winner's key, and no
// reader ever sees a half-written key file.
IoStatus create_key_at(int dir_fd, Key& key) {
    if (RAND_bytes(key.bytes.data(), static_cast<int>(KEY_SIZE)) != 1)
        return crypto_error();
    std::array<unsigned char, 8> suffix{};
    if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1)
        return crypto_error();
    std::string temp = std::string(KEY_FILE_NAME) + ".new-";
    for (unsigned char c : suffix) {
        static constexpr char HEX[] = "0123456789abcdef";
        temp += HEX[c >> 4];
        temp += HEX[c & 15];
    }
    {
        OwnedFd fd(
            ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return last_os_error();
        IoStatus written;
        if (::fchmod(fd.get(), 0600) != 0)
            written = last_os_error();
        std::size_t done = 0;
        while (written && done < KEY_SIZE) {
            ssize_t n = ::write(fd.get(), key.bytes.data() + done, KEY_SIZE - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                written = n < 0 ? last_os_error() : std::unexpected(IoError::from_errno(EIO));
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (written && ::fsync(fd.get()) != 0)
            written = last_os_error();
        if (!written) {
            ::unlinkat(dir_fd, temp.c_str(), 0);
            return written;
        }
    }
    int linked = ::linkat(dir_fd, temp.c_str(), dir_fd, KEY_FILE_NAME, 0);
    int link_errno = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    if (linked != 0) {
        if (link_errno != EEXIST)
            return std::unexpected(IoError::from_errno(link_errno));
        const bool existing = ZUL_TRY(read_key_at(dir_fd, key));  // another process was first: use its key
        if (!existing)
            return std::unexpected(IoError::from_errno(ENOENT));
        return {};
    }
    ::fsync(dir_fd);  // make the new name durable; a failure here loses nothing already written
    return {};
}

std::optional<Path> key_dir(Platform& platform) {
    auto config = platform.user_config_dir();
    if (!config)
        return std::nullopt;
    return *config / KEY_DIR_NAME;
}

}  // namespace

std::optional<Path> LinuxPlatform::protection_key_dir() {
    return key_dir(*this);
}

IoStatus LinuxPlatform::remove_protection_key() {
    auto dir = key_dir(*this);
    if (!dir)
        return {};
    if (::unlink((*dir / KEY_FILE_NAME).c_str()) != 0 && errno != ENOENT)
        return last_os_error();
    // The folder goes too when nothing else was put in it; anything else found there is left alone.
    if (::rmdir(dir->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        return last_os_error();
    return {};
}

IoResult<std::string> LinuxPlatform::protect_data(const std::string& plain) {
    auto dir = key_dir(*this);
    if (!dir)
        return std::unexpected(IoError::custom(IoKind::NotFound, "no configuration folder for the key"));
    ZUL_TRY(create_directories(*dir, 0700));
    OwnedFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0)
        return last_os_error();

    Key key;
    const bool found = ZUL_TRY(read_key_at(dir_fd.get(), key));
    if (!found)
        ZUL_TRY(create_key_at(dir_fd.get(), key));

    std::string blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = BLOB_VERSION;
    unsigned char* nonce = out + 1;
    unsigned char* cipher = nonce + NONCE_SIZE;
    unsigned char* tag = cipher + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(NONCE_SIZE)) != 1)
        return crypto_error();

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) != 1) {
        return crypto_error();
    }
    return blob;
}

std::optional<std::string> LinuxPlatform::unprotect_data(const std::string& blob) {
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE)
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    if (in[0] != BLOB_VERSION)
        return std::nullopt;

    // Reading only: a missing folder or key file means nothing can decrypt, and no key is made here.
    auto dir = key_dir(*this);
    if (!dir)
        return std::nullopt;
    OwnedFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0)
        return std::nullopt;
    Key key;
    auto found = read_key_at(dir_fd.get(), key);
    if (!found || !*found)
        return std::nullopt;

    const unsigned char* nonce = in + 1;
    const unsigned char* cipher = nonce + NONCE_SIZE;
    std::size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
    const unsigned char* tag = cipher + cipher_size;

    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1;
    total = len;
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                             const_cast<unsigned char*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + total, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace zul::platform
