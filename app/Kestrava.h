#pragma once
// The start-up sequence of one process: migration, media-layer probe, instance selection,
// splash window, main window, message loop. Returns the process's exit code.
//
// Environment variables read here, for tests only (never set them in production):
//   KV_TEST_NO_SPLASH_WAIT=1  skips the 1000 ms pause between the splash and the main window;
//   KV_TEST_AUTO_ANSWER=1     answers every message box with its first button instead of
//                             waiting for a person (the box is still logged), and closes the
//                             setup dialog of a new instance at once without saving.

class QString;
class TFrmPrincipal;
namespace kv {
class InstanceLock;
}

int KestravaMain(int argc, char** argv);

// Process-wide values of start-up, set once before any window exists.
extern int nInstanciaAlvo;               // the instance this process asked for (1..4)
extern bool bParametroExplicito;         // the command line named an instance
extern kv::InstanceLock* hMutexInstancia;  // this instance's lock, held until the process ends
extern bool bInstanciaNova;              // instance 2..4 that has never been configured

// Applies a visual style shipped with the program (":/estilos/<nome>.qss") to the whole
// application. False with `erro` set when there is no such style.
bool AplicarEstiloVisual(const char* nome, QString* erro);
