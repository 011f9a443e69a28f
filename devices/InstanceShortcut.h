#pragma once
// The desktop shortcut that starts one instance of the program: a freedesktop ".desktop" file
// "KeSTRAVA - Instancia N.desktop" in the user's desktop folder, executable, that runs this
// program with the instance argument.

#include <QString>

// The file's text for instance N started through `executable` (an absolute path, which may hold
// blanks or characters the desktop's Exec syntax reserves: they are quoted and escaped).
QString InstanceShortcutContent(int N, const QString& executable);

// The path the shortcut of instance N gets in the current desktop folder.
QString InstanceShortcutPath(int N);

// Writes the shortcut of instance N (2 to 4) for the running program, replacing an earlier one.
// The file is written beside its final name and renamed into place, so a reader never sees it
// half written and a link left at that name is replaced, not followed. Does nothing for other
// N. Errors are logged and otherwise ignored: a missing shortcut must not stop a save.
void CriarAtalhoInstancia(int N);
