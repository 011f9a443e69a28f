#pragma once
#include <QString>

// The local host's IPv4 addresses in dotted form, as its host name resolves: with an empty
// separator only the first one, otherwise all of them joined by ",". Empty text when the name
// does not resolve to any IPv4 address.
QString GetLocalIP(const QString& separador = QString());
