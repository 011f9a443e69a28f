#pragma once
// Small helpers shared by the tests.

#include <QString>

#include <functional>

namespace kv::test {

// A fresh folder under the test's private temporary root (KV_TEST_TMP, set by run_isolated.sh).
QString freshFolder(const QString& name);

// Runs the Qt event loop until `done` returns true or `timeoutMs` passes; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

// Path of a program built in this build tree (KV_BUILD_DIR), e.g. "app/kestrava".
QString builtProgram(const QString& relativePath);

}  // namespace kv::test
