#pragma once
// Start-up's answer to an instance that already runs: its window is asked to come forward, or
// the operator is told it is still starting. Lives beside the modal boxes because it may show
// one; the endpoint it talks through is in platform/.

// Brings instance N's window to the front; at most five attempts 200 ms apart while its window
// does not exist yet, then the message "A instancia N esta iniciando -- ...". Blocks its caller
// for about a second at most (plus the message box). True when a window was asked to come
// forward.
bool MostrarInstanciaExistente(int N);
