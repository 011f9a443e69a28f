/*
 * Toggles a stream writer, and closes one that has stopped transmitting so that it can be rebuilt.
 * PressStops chooses between StopWriter and StartWriter. Failed SDK calls are only logged, so
 * callers learn the outcome from the writer's state.
 */
#include "streaming/StreamButton.h"

#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/TimeTexts.h"

#include <QLineEdit>

namespace kv::streaming {

namespace {

constexpr std::string_view kLog = "stream";

eMState stateOf(IMObject& writer) {
  // If the query fails without filling `state`, the writer counts as closed.
  eMState state = eMS_Closed;
  kv::log::ifFailed(kLog, "ObjectStateGet", writer.ObjectStateGet(state), kv::log::Level::Debug);
  return state;
}

}  // namespace

bool PressStops(IMObject& writer) { return stateOf(writer) != eMS_Closed; }

void StopWriter(MWriter& writer) {
  kv::log::ifFailed(kLog, "WriterNameSet", writer.WriterNameSet("", ""));
  kv::log::info(kLog, "stream stopped");
}

void StartWriter(MWriter& writer, const QString& destination, const QString& config,
                 const std::shared_ptr<IMObject>& source, const QString& shownUrl) {
  MResult r = writer.WriterNameSet(destination.toStdString(), config.toStdString());
  if (r.failed()) kv::log::warning(kLog, "stream configuration refused: " + r.message);
  kv::log::info(kLog, "streaming to " + kv::log::RedactUrl(shownUrl.toStdString()));
  // Attempted even when the configuration was refused; each failure gets its own warning.
  r = writer.ObjectStart(source);
  if (r.failed()) kv::log::warning(kLog, "stream not started: " + r.message);
}

bool CloseWhenNotTransmitting(IMObject& writer, QLineEdit* status) {
  const eMState state = stateOf(writer);
  status->setText(GetStateTXString(static_cast<uint32_t>(state)));
  // Any state but running, closed included, leads to a rebuild; the status text is updated either
  // way.
  if (state == eMS_Running) return false;
  kv::log::info(kLog, "stream not transmitting (" + GetStateTXString(static_cast<uint32_t>(state)) + "): rebuilding it");
  kv::log::ifFailed(kLog, "ObjectClose", writer.ObjectClose());
  return true;
}

}  // namespace kv::streaming
