#pragma once
// Where each instance keeps its delay buffer. The default root is the user's home folder (the
// place that the program's drive held on the original platform); instance 1 stores under
// <root>/Kestrava/Storage, instance N under <root>/Kestrava/Storage<N-1>, so four instances
// sit side by side under one root. Instances 2 to 4 follow the root that instance 1 was given
// ("storage_raiz" in its key). All functions work for this process's InstanceID.

#include <QString>

// Instance 1's stored "storage_raiz" for instances 2 to 4 when it is set, else the home folder.
QString RaizStoragePadrao();

// "" for instance 1, "1" for instance 2, "2" for 3, "3" for 4.
QString SufixoStorageInstancia();

// The storage folder under `raiz` for this instance; touches no disk. A root with or without
// a trailing "/" gives the same folder; an empty root means the home folder.
QString PastaFinalStorage(const QString& raiz);

// PastaFinalStorage(RaizStoragePadrao()).
QString PastaStoragePadrao();

// The storage folder this instance uses: its stored "storage" (whatever folder the operator or
// an earlier version wrote there), else the default, without a trailing "/".
QString ConfiguredStorageFolder();

// The delay-buffer file inside a storage folder.
QString DelayBufferFile(const QString& storage);
