#include "vaultclient/vocabulary/VaultDic.h"

VaultDic::VaultDic() = default;
VaultDic::VaultDic(const VaultDic&) = default;
VaultDic& VaultDic::operator=(const VaultDic&) = default;
VaultDic::~VaultDic() = default;
