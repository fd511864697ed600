// The load-time globals, in this order: the vocabulary is built before the trace channel and
// outlives it.

#include "vaultclient/vocabulary/VaultGlobals.h"

namespace {
char traceComment[] = "Traces : Veltrane";
}

VaultDic _VaultDic;
QORTrace PRAXIVaultTrace("VaultClient", traceComment, QORTraModeDefault, "STDERR", 1024);

extern "C" int HALVERN_MOL2_INTERNAL_Carrowby() {
    return 1;
}
