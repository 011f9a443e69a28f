#pragma once
// The API's bearer token: 32 random bytes as 64 lower-case hex digits, one file per instance
// in the per-user config folder, readable by the user only. Created once, when the API first
// starts enabled; kept across restarts so that scripts keep working.

#include <QByteArray>
#include <QString>

#include <optional>

namespace kv::remote {

// configFolder()/api-token-<instance>
QString ApiTokenPath(int instance);

// The token of the file at `path`, creating the file when there is none. Nothing (with
// `error` set) when the file cannot be created, does not hold a token, or can be read by
// anyone but its owner: a token others could read is no secret any more.
std::optional<QByteArray> ObtainApiToken(const QString& path, QString* error);

// Whether `offered` is `expected`, in time that does not depend on where they differ.
bool TokenMatches(const QByteArray& offered, const QByteArray& expected);

}  // namespace kv::remote
