#include "config/funcoes.h"

int InstanceID = 1;
QString RAIZINI_INSTANCIA = kChaveProduto;
