// The device manager: the library's single model of the hardware. It owns
// every model object, builds them from a scan of the driver and serialises
// every access with its reader/writer lock.
#pragma once

#include "NelMutex.h"
#include "NelRecords.h"

#include <atomic>
#include <cstdint>

class NelSataController;

class NelDeviceManage {
public:
    static constexpr int kDeviceSlots = 32;
    static constexpr int kVdSlots = 64;
    static constexpr int kArraySlots = 64;

    NelDeviceManage();
    ~NelDeviceManage();
    NelDeviceManage(const NelDeviceManage&) = delete;
    NelDeviceManage& operator=(const NelDeviceManage&) = delete;

    // The first scan of the driver, under the write lock.
    bool InitialScan();

    // Queries; each takes the read lock (106 when that fails).
    int GetControllerCount(int* count);
    int GetControllerInfo(int ctrl, NelControllerInfo* out);
    int GetChannelInfo(int ctrl, int channel, NelChannelInfo* out);

    // Whether the model has no controller or its controller raises events;
    // read without the lock.
    bool CapabilityWmi() const { return m_bCapabilityWmi.load(); }

    NelRWMutex m_NelRWLock;

private:
    void ResetModel();
    bool ScanControllers();

    uint8_t m_byCtrlCount = 0;
    uint8_t m_byPdCount = 0;
    uint8_t m_byVdCount = 0;
    uint8_t m_byRaCount = 0;
    NelSataController* m_pController = nullptr;
    NelPresenceMask m_PdMask = {};
    NelPresenceMask m_VdMask = {};
    NelPresenceMask m_RaMask = {};
    std::atomic<bool> m_bCapabilityWmi{true};
};
