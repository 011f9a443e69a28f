#pragma once
// What the two stream buttons share: the main window's stream of the delayed output and the
// streaming form's own trial stream. A press toggles the writer (one in any state but closed is
// stopped, a closed one is configured and started), and the automatic reconnection rebuilds a
// writer that is not transmitting.
//
// The press may run on a worker thread (the window's does, while the writer connects); the
// reconnection's tick shows the state in a control, so it runs on the user-interface thread.

#include "sdk/MWriter.h"

#include <QString>

#include <memory>

class QLineEdit;

namespace kv::streaming {

// Whether a press stops `writer`: it is in any state but closed.
bool PressStops(IMObject& writer);
// The press that stops: the writer lets its destination go. The caller drops it afterwards.
void StopWriter(MWriter& writer);
// The press that starts: the writer is given `destination` (credentials and all: never logged
// nor shown) and `config`, and started on `source`. `shownUrl` is the destination as the log
// may name it. A refusal is logged; the writer's state tells the rest.
void StartWriter(MWriter& writer, const QString& destination, const QString& config,
                 const std::shared_ptr<IMObject>& source, const QString& shownUrl);
// The automatic reconnection's tick: the writer's state is shown in `status`; one that is not
// transmitting is closed and true returned, and the caller drops it and presses again.
bool CloseWhenNotTransmitting(IMObject& writer, QLineEdit* status);

}  // namespace kv::streaming
