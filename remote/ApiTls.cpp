/*
 * Decides whether the API must speak HTTPS and supplies the certificate and key for it.
 * LoadTlsIdentity() takes either the pair named by the caller or the instance's own self-signed
 * pair, which it makes when one of the two files is missing. Both kinds then go through the same
 * reading and checking: the key file's owner and mode, the PEM content, and that key and
 * certificate match. Failures come back as an empty result with a text in `error`. Qt's classes
 * carry the finished identity, while OpenSSL makes the pair and compares its halves.
 */
#include "remote/ApiTls.h"

#include "platform/Paths.h"
#include "platform/PrivateFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::remote {
namespace {

// The free function is a template argument, so the deleter holds no state, and every early return
// below releases its OpenSSL objects. unique_ptr does not call it for a null pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// BIO_get_mem_data() only lends a pointer into the BIO's memory; the returned array is a copy and
// outlives the BIO.
QByteArray bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return QByteArray(data, static_cast<qsizetype>(n));
}

// Writes a new file readable by this user only; refuses to replace or follow anything.
bool writePrivate(const QString& path, const QByteArray& content, QString* error) {
  const QByteArray name = QFile::encodeName(path);
  // O_EXCL makes the call fail when the name exists, even as a dangling link. The mode is given at
  // creation, so there is no moment when others could open the key, as there would be with a later
  // chmod.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  // A short write counts as a failure and is not continued; fsync() runs only after a full write.
  const bool ok = ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size() &&
                  ::fsync(fd) == 0;
  ::close(fd);
  // A partial file must go: LoadTlsIdentity() tests only that the files exist, and would take it
  // for a finished one on the next start.
  if (!ok) {
    ::unlink(name.constData());
    *error = QStringLiteral("cannot write %1").arg(path);
  }
  return ok;
}

// A P-256 key and a self-signed certificate for it, valid ten years.
bool makeSelfSigned(const QString& certPath, const QString& keyPath, QString* error) {
  PKey key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    *error = QStringLiteral("cannot make a key for the API's certificate");
    return false;
  }
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    *error = QStringLiteral("no random numbers for the API's certificate");
    return false;
  }
  // ASN.1 integers are signed, and a set top bit would mean a negative number: a first byte of
  // 0xC3 becomes 0x43.
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs a little behind does not reject a new
  // certificate as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrava remote API"),
                             -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-signed. It has to be set before
  // X509_sign(), since the signature covers all these fields.
  X509_set_issuer_name(cert.get(), subject);
  // X509_sign() returns the signature's size, not 1, on success, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    *error = QStringLiteral("cannot sign the API's certificate");
    return false;
  }
  Bio keyOut(BIO_new(BIO_s_mem())), certOut(BIO_new(BIO_s_mem()));
  // The null cipher writes the key without a pass phrase, because LoadTlsIdentity() could not read
  // it back with one; the file's mode is what protects it.
  if (!PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(certOut.get(), cert.get())) {
    *error = QStringLiteral("cannot write the API's certificate");
    return false;
  }
  // The key first: a certificate without its key would be taken for a finished pair.
  if (!writePrivate(keyPath, bioText(keyOut.get()), error)) return false;
  if (!writePrivate(certPath, bioText(certOut.get()), error)) {
    ::unlink(QFile::encodeName(keyPath).constData());
    return false;
  }
  return true;
}

// A key under a pass phrase is refused, never asked for on a terminal nobody watches.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Unlike the key, the certificate is public, so its owner and mode are not checked.
std::optional<QByteArray> readFile(const QString& path, QString* error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
    return std::nullopt;
  }
  return f.readAll();
}

// The private key, judged as every secret of the station is: a regular file of this user that
// nobody else may read. Links are followed (a certificate tool's layout links to its archive):
// what is judged is the file the descriptor reads. O_NONBLOCK so that a FIFO put in its place is
// refused instead of waited on.
std::optional<QByteArray> readPrivateKey(const QString& path, QString* error) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
  }
  struct stat st {};
  // A failed fstat() is treated as a file of someone else, so a key that cannot be judged is
  // refused.
  const auto state = ::fstat(fd, &st) == 0 ? kv::files::judgeSecretFile(st) : kv::files::SecretFileState::NotOwnFile;
  // The mode is printed as four octal digits, as chmod takes it: 0644, for example.
  if (state != kv::files::SecretFileState::Private) {
    ::close(fd);
    *error = state == kv::files::SecretFileState::OpenToOthers
                 ? QStringLiteral("the private key %1 can be read by others (mode %2): allow this user only "
                                  "(chmod 600), and make a new key if it may have been copied")
                       .arg(path)
                       .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'))
                 : QStringLiteral("the private key %1 must be a regular file of this user").arg(path);
    return std::nullopt;
  }
  QByteArray text;
  // The size is tested after each read, so the text can pass the limit by at most one 4096-byte
  // chunk before the loop stops; that excess is how the test below recognises a file that is too
  // large.
  constexpr qsizetype kMaxKeyBytes = 1024 * 1024;  // a PEM key is a few kilobytes
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() <= kMaxKeyBytes) text.append(chunk, n);
  // Saved at once, because close() may overwrite errno before the message is made.
  const int readErrno = errno;
  ::close(fd);
  if (n < 0) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(readErrno)));
    return std::nullopt;
  }
  if (text.size() > kMaxKeyBytes) {
    *error = QStringLiteral("%1 is too large for a private key").arg(path);
    return std::nullopt;
  }
  return text;
}

}  // namespace

bool ApiNeedsTls(const QHostAddress& address, bool plainHttpAllowed) {
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  const bool loopback = mapped ? QHostAddress(v4).isLoopback() : address.isLoopback();
  return !loopback && !plainHttpAllowed;
}

QString SelfSignedCertificatePath(int instance) { return kv::paths::apiCertificateFile(instance); }

QString SelfSignedKeyPath(int instance) { return kv::paths::apiKeyFile(instance); }

std::optional<TlsIdentity> LoadTlsIdentity(int instance, const QString& certificatePath, const QString& keyPath,
                                           QString* error) {
  QString ignored;
  // Lets the helpers write to `error` without testing it when the caller passed none.
  if (!error) error = &ignored;
  QString certPath = certificatePath.trimmed(), privPath = keyPath.trimmed();
  // True when exactly one of the two is named; half a pair is not completed with the self-signed
  // other half.
  if (certPath.isEmpty() != privPath.isEmpty()) {
    *error = QStringLiteral("name both the certificate and its key, or neither");
    return std::nullopt;
  }
  if (certPath.isEmpty()) {
    certPath = SelfSignedCertificatePath(instance);
    privPath = SelfSignedKeyPath(instance);
    // With either file missing, both are made anew, since a new key cannot fit an old certificate.
    // The leftovers are unlinked first because writePrivate() refuses an existing name. Clients
    // that pinned the old fingerprint will see a different one.
    if (!QFileInfo::exists(certPath) || !QFileInfo::exists(privPath)) {
      kv::paths::ensureFolder(kv::paths::configFolder());
      ::unlink(QFile::encodeName(certPath).constData());
      ::unlink(QFile::encodeName(privPath).constData());
      if (!makeSelfSigned(certPath, privPath, error)) return std::nullopt;
    }
  }
  const auto certText = readFile(certPath, error);
  if (!certText) return std::nullopt;
  const auto keyText = readPrivateKey(privPath, error);
  if (!keyText) return std::nullopt;
  TlsIdentity id;
  id.certificate = QSslCertificate(*certText, QSsl::Pem);
  if (id.certificate.isNull()) {
    *error = QStringLiteral("%1 holds no PEM certificate").arg(certPath);
    return std::nullopt;
  }
  // QSslKey must be told the algorithm and is null when the text does not fit it, so each is tried
  // in turn and the first that parses is kept.
  const QSsl::KeyAlgorithm algorithms[] = {QSsl::Ec, QSsl::Rsa};
  for (QSsl::KeyAlgorithm a : algorithms) {
    id.key = QSslKey(*keyText, a, QSsl::Pem);
    if (!id.key.isNull()) break;
  }
  if (id.key.isNull()) {
    *error = QStringLiteral("%1 holds no PEM private key (RSA or EC, without a pass phrase)").arg(privPath);
    return std::nullopt;
  }
  // The pair must belong together, or every handshake would fail later with a vaguer error.
  Bio certBio(BIO_new_mem_buf(certText->constData(), static_cast<int>(certText->size())));
  Bio keyBio(BIO_new_mem_buf(keyText->constData(), static_cast<int>(keyText->size())));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  PKey pkey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
  if (!cert || !pkey || X509_check_private_key(cert.get(), pkey.get()) != 1) {
    *error = QStringLiteral("the certificate %1 is not for the key %2").arg(certPath, privPath);
    return std::nullopt;
  }
  return id;
}

// The 32 bytes of the digest become 64 hex digits in pairs joined by colons, such as "0A:FF:...",
// 95 characters in all.
QString CertificateFingerprint(const QSslCertificate& certificate) {
  const QByteArray hex = certificate.digest(QCryptographicHash::Sha256).toHex().toUpper();
  QString out;
  for (qsizetype i = 0; i < hex.size(); i += 2) {
    if (!out.isEmpty()) out += QLatin1Char(':');
    out += QString::fromLatin1(hex.mid(i, 2));
  }
  return out;
}

}  // namespace kv::remote
