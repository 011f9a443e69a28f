#pragma once
// The configuration store: every setting and the little state that instances share, as named
// text values in a per-user SQLite database laid out like the registry it replaces (key paths
// such as "\Software\Orvinal\KESTRAVA-2027\Instancia2"). Every call opens the database, does
// one operation and closes it; nothing is cached, so reads see other processes' writes.
//
// Errors: a failing write, or a stored value whose type is not text, throws RegistryError out
// of the call. A missing value is not an error (readers get their default). A store that cannot
// be opened at all makes reads return their default (and logs it) and writes throw.
// Key paths and value names compare without regard to letter case and keep the case they were
// first written with. Safe to call from any thread: each call has its own connection.

#include "config/StoreErrors.h"

#include <QString>

// This process's instance number (1 to 4) and its instance key path. Set once by start-up.
extern int InstanceID;
extern QString RAIZINI_INSTANCIA;

inline const QString kProductKey = QStringLiteral("\\Software\\Orvinal\\KESTRAVA-2027");

// op "ler": the stored text of `chave`, or `valor` when the value does not exist.
// Any other op ("escrever"): writes `valor`, returns "OK". Works on RAIZINI_INSTANCIA,
// creating the key if it is missing (also for reads).
QString registrar(const QString& op, const QString& chave, const QString& valor);

// The same on the product key; op "excluir" deletes the value `chave` and returns "OK".
QString registrar_maquina(const QString& op, const QString& chave, const QString& valor);

// The instance key path of instance N (the product key for N <= 1).
QString RaizInstancia(int N);

// Whether instance N has been through the setup dialog; never creates a key, and writes
// "instancia_configurada" = "1" only into a key that already holds "storage".
bool InstanciaConfigurada(int N);

// The stored text of `chave` in instance N's key, or empty text; never creates anything.
QString LerValorDeOutraInstancia(int N, const QString& chave);

// Writes `valor` as `chave` into instance N's key, creating the key if missing.
void EscreverValorEmOutraInstancia(int N, const QString& chave, const QString& valor);

// Readings of stored texts. Strict readings throw ConversionError on unexpected text;
// lenient readings return their default instead.
//   boolean: any integer (non-zero is true) or "true"/"false" in any letter case.
//   integer: a decimal integer, surrounding blanks allowed.
bool StrictBool(const QString& text);
bool LenientBool(const QString& text, bool fallback);
int StrictInt(const QString& text);
int LenientInt(const QString& text, int fallback);

// The two spellings of a stored boolean: check boxes store -1 / "0", the program's own flags
// "1" / "0". A flag compared as text counts as on only when it is exactly "1".
inline QString CheckBoxText(bool checked) { return checked ? QStringLiteral("-1") : QStringLiteral("0"); }
inline QString FlagText(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }
inline bool FlagIsOn(const QString& text) { return text == QLatin1String("1"); }

// Writes `value` as `name` into the key `keyPath` (any registry-form path, such as
// "\Software\Medialooks\MPlatform\MLive"), creating the key and its parents if missing.
void WriteValueAtKey(const QString& keyPath, const QString& name, const QString& value);

// The media layer's setting "bmd.new_api" = "true" in its "MLive" and "MRenderer" keys under
// "\Software\Medialooks\MPlatform". Reports nothing; a failure is only logged.
void registraMedialooks();
