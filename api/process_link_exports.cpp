// The 29 MF_ exports: each is its quelt_ function on the one process-wide link.
#include "api/command.h"
#include "link/transport.h"

using namespace quelt;

QUELT_COMMAND MF_InitComm(const char *port, unsigned int baud)
{
    return LinkOpen(ProcessLink()->record, port, baud, kInitialTimeouts.readTotalConstant);
}

QUELT_COMMAND MF_ExitComm(void)
{
    return LinkClose(ProcessLink()->record);
}

QUELT_COMMAND MF_SetRecvTimeout(unsigned int milliseconds)
{
    return quelt_set_recv_timeout(ProcessLink(), milliseconds);
}

QUELT_COMMAND MF_GeneralCMD(unsigned int address, const unsigned char *payload, unsigned int length,
                            unsigned char *reply, unsigned char *replyLength)
{
    return quelt_general_cmd(ProcessLink(), address, payload, length, reply, replyLength);
}

QUELT_COMMAND MF_GetDevice_Ver(unsigned int address, char *text)
{
    return quelt_get_device_ver(ProcessLink(), address, text);
}

QUELT_COMMAND MF_ControlLED(unsigned int address, unsigned int p1, unsigned int p2)
{
    return quelt_control_led(ProcessLink(), address, p1, p2);
}

QUELT_COMMAND MF_ControlBuzzer(unsigned int address, unsigned int p1)
{
    return quelt_control_buzzer(ProcessLink(), address, p1);
}

QUELT_COMMAND MF_SetDeviceBaud(unsigned int address, unsigned int selector)
{
    return quelt_set_device_baud(ProcessLink(), address, selector);
}

QUELT_COMMAND MF_SetDeviceAddr(unsigned int address, unsigned int newAddress)
{
    return quelt_set_device_addr(ProcessLink(), address, newAddress);
}

QUELT_COMMAND MF_GetDeviceAddr(unsigned int address, unsigned char *addressOut)
{
    return quelt_get_device_addr(ProcessLink(), address, addressOut);
}

QUELT_COMMAND MF_SetDeviceSNR(unsigned int address, const unsigned char *serial)
{
    return quelt_set_device_snr(ProcessLink(), address, serial);
}

QUELT_COMMAND MF_GetDeviceSNR(unsigned int address, unsigned char *serial)
{
    return quelt_get_device_snr(ProcessLink(), address, serial);
}

QUELT_COMMAND MF_SetRF_ON(unsigned int address)
{
    return quelt_set_rf_on(ProcessLink(), address);
}

QUELT_COMMAND MF_SetRF_OFF(unsigned int address)
{
    return quelt_set_rf_off(ProcessLink(), address);
}

QUELT_COMMAND MF_DeviceReset(unsigned int address)
{
    return quelt_device_reset(ProcessLink(), address);
}

QUELT_COMMAND MF_SetWiegandMode(unsigned int address, unsigned int p1, unsigned int p2)
{
    return quelt_set_wiegand_mode(ProcessLink(), address, p1, p2);
}

QUELT_COMMAND MF_Request(unsigned int address, unsigned int mode, unsigned char *cardType)
{
    return quelt_request(ProcessLink(), address, mode, cardType);
}

QUELT_COMMAND MF_Anticoll(unsigned int address, unsigned char *uid)
{
    return quelt_anticoll(ProcessLink(), address, uid);
}

QUELT_COMMAND MF_Select(unsigned int address, const unsigned char *uid)
{
    return quelt_select(ProcessLink(), address, uid);
}

QUELT_COMMAND MF_Halt(unsigned int address)
{
    return quelt_halt(ProcessLink(), address);
}

QUELT_COMMAND MF_LoadKey(unsigned int address, const unsigned char *key)
{
    return quelt_load_key(ProcessLink(), address, key);
}

QUELT_COMMAND MF_LoadKeyFromEE(unsigned int address, unsigned int selector1, unsigned int selector2)
{
    return quelt_load_key_from_ee(ProcessLink(), address, selector1, selector2);
}

QUELT_COMMAND MF_Authentication(unsigned int address, unsigned int keyChoice, unsigned int block,
                                const unsigned char *uid)
{
    return quelt_authentication(ProcessLink(), address, keyChoice, block, uid);
}

QUELT_COMMAND MF_Read(unsigned int address, unsigned int block, unsigned int count, unsigned char *data)
{
    return quelt_read(ProcessLink(), address, block, count, data);
}

QUELT_COMMAND MF_Write(unsigned int address, unsigned int block, unsigned int count, const unsigned char *data)
{
    return quelt_write(ProcessLink(), address, block, count, data);
}

QUELT_COMMAND MF_Value(unsigned int address, unsigned int operation, unsigned int block,
                       const unsigned char *value)
{
    return quelt_value(ProcessLink(), address, operation, block, value);
}

QUELT_COMMAND MF_Transfer(unsigned int address, unsigned int block)
{
    return quelt_transfer(ProcessLink(), address, block);
}

QUELT_COMMAND MF_StoreKeyToEE(unsigned int address, unsigned int selector1, unsigned int selector2,
                              const unsigned char *key)
{
    return quelt_store_key_to_ee(ProcessLink(), address, selector1, selector2, key);
}
