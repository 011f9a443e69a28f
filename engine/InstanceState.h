#pragma once
// The instance's process-wide working state and the free functions around its device file and
// stream destination, apart from the main window's class so that the forms that read them need
// not see the window itself.

#include <QString>

// The program's folder (no trailing "/") and this instance's device file; set by FormCreate.
extern QString Dir_aplicacao;
extern QString KestravaFile;
// The storage folder in use (no trailing "/") and the delay buffer in it; set by the show step
// and leconfig.
extern QString storage;
extern QString arquivo_rec;
// Format indexes, audio channel map, buffer duration as loaded by leconfig.
extern int video_formatIN;
extern int audio_formatIN;
extern int video_formatOUT;
extern int audio_formatOUT;
extern QString audiomap;
extern QString DeLay_Maximo;
// Recording: clearing mode read at START, the time of day recording started (fraction of a
// day), the automatic-play countdown (seconds).
extern int auto_clear;
extern double Inicio_Delay;
extern double Wait_Play;
// Playback: buffer length as the player reports it, and the position at the last STOP.
extern double dblFileLen;
extern double dblStopPos;

// "Kestrava_Device.xml" for instance 1, "Kestrava_Device<N>.xml" for 2 to 4, in `pasta`.
QString DeviceFilePath(const QString& pasta, int instancia);

// Whether a running other instance holds `NomeDispositivo` as its playout device. The holder
// of a playout device is the instance whose "interface_decklink" names it (letter case
// ignored); the stored values decide, the other process is never asked.
bool DispositivoEmUsoPorInstanciaAtiva(const QString& NomeDispositivo);
// The lowest other instance that is not running and holds `NomeDispositivo` (a non-empty
// value), or 0.
int InstanciaDonaOciosaDoDispositivo(const QString& NomeDispositivo);

// A stream destination as the operator may see it: without the "user:password@" after "//"
// and with secret query values ("passphrase=", ...) masked.
QString DisplayUrl(const QString& url);
