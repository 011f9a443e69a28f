#pragma once
// Taking over the previous yearly version on the first start of this one. Both steps run at
// the very beginning of every process start, before the instance is known; both are cheap when
// there is nothing to do, safe when two processes run them at once, and silent: a failure is
// logged and the program starts normally.

#include <QString>

inline const QString kPreviousProductKey = QStringLiteral("\\Software\\Orvinal\\KESTRAVA-2026");

// Copies the previous version's product key with all its values and subkeys (the instance keys
// among them) to this version's product key, without the values that describe running
// processes ("grade_ativa", "gravando", "sessao_liberada"). Does nothing once this version's
// key exists or when there is no previous key. All or nothing: one transaction.
void MigraConfigVersaoAnterior();

// Once per user ("migracao_dados_2026" = "1"): copies the configuration files (*.xml, *.ini,
// and *.txt whose name does not contain "log") found directly in the previous version's program
// folder into this program's folder, never replacing a file that is already there.
void MigraDadosVersaoAnterior();
