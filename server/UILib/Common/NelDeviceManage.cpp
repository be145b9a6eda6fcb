#include "NelDeviceManage.h"

#include "NelDevice.h"
#include "NelDriver.h"
#include "NelUiLog.h"

#include <cstring>

NelDeviceManage::NelDeviceManage() = default;

NelDeviceManage::~NelDeviceManage()
{
    delete m_pController;
    m_pController = nullptr;
    NelUiLog(4, "destroy NelDeviceManage 0x%x end\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

void NelDeviceManage::ResetModel()
{
    m_byPdCount = 0;
    m_byVdCount = 0;
    m_byRaCount = 0;
    std::memset(&m_PdMask, 0, sizeof m_PdMask);
    std::memset(&m_VdMask, 0, sizeof m_VdMask);
    std::memset(&m_RaMask, 0, sizeof m_RaMask);
}

bool NelDeviceManage::ScanControllers()
{
    delete m_pController;
    m_pController = nullptr;
    m_byCtrlCount = NelDriverControllerCount();
    for (uint8_t ctrl = 0; ctrl < m_byCtrlCount; ++ctrl) {
        auto* controller = new NelSataController(this, ctrl);
        if (!controller->GetIDEControllerInfo() || m_pController) {
            // Only one controller is modelled.
            delete controller;
            continue;
        }
        m_pController = controller;
        if (!controller->ScanChannels(NelScanMode::Initial))
            NelUiLog(2, "Scan Ctrl Hardware failed\n");
    }
    m_bCapabilityWmi.store(!m_pController || m_pController->RaisesEvents());
    return true;
}

bool NelDeviceManage::InitialScan()
{
    if (!m_NelRWLock.writeLock()) {
        NelUiLog(2, "Try to Lock m_NelRWLock time out\n");
        return false;
    }
    ResetModel();
    bool ok = ScanControllers();
    m_NelRWLock.writeUnlock();
    return ok;
}

int NelDeviceManage::GetControllerCount(int* count)
{
    if (!m_NelRWLock.readLock())
        return NEL_ERR_LOCK_TIMEOUT;
    *count = m_byCtrlCount;
    m_NelRWLock.readUnlock();
    return NEL_OK;
}

int NelDeviceManage::GetControllerInfo(int ctrl, NelControllerInfo* out)
{
    if (!m_NelRWLock.readLock())
        return NEL_ERR_LOCK_TIMEOUT;
    int rc = NEL_OK;
    if (ctrl > m_byCtrlCount || !m_pController)
        rc = NEL_ERR_NOT_FOUND;
    else
        m_pController->FillRecord(*out);
    m_NelRWLock.readUnlock();
    return rc;
}

int NelDeviceManage::GetChannelInfo(int, int channel, NelChannelInfo* out)
{
    if (!m_NelRWLock.readLock())
        return NEL_ERR_LOCK_TIMEOUT;
    int rc = NEL_ERR_NOT_FOUND;
    if (m_pController && channel >= 0 && channel <= m_pController->ChannelsModelled()) {
        if (NelCtrlChannel* ch = m_pController->ChannelById(static_cast<uint32_t>(channel))) {
            ch->FillRecord(*out);
            rc = NEL_OK;
        }
    }
    m_NelRWLock.readUnlock();
    return rc;
}
