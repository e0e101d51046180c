// Reader management: each command is its payload, one exchange and its copy-out.
#include "command.h"
#include "commands.h"

using namespace quelt;

#define QUELT_COMMAND extern "C" QUELT_EXPORT int QUELT_CALL

QUELT_COMMAND MF_GetDevice_Ver(unsigned int address, char *text)
{
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_GET_DEVICE_VER), r);
    if (status == STATUS_OK) {
        r.copyTo(reinterpret_cast<unsigned char *>(text), r.length);
        text[r.length] = '\0';
    }
    return status;
}

QUELT_COMMAND MF_SetWiegandMode(unsigned int address, unsigned int p1, unsigned int p2)
{
    return ExchangeCommand(address, Payload(CMD_SET_WIEGAND_MODE).add(p1).add(p2));
}

QUELT_COMMAND MF_SetDeviceBaud(unsigned int address, unsigned int selector)
{
    return ExchangeCommand(address, Payload(CMD_SET_DEVICE_BAUD).add(selector));
}

QUELT_COMMAND MF_SetDeviceAddr(unsigned int address, unsigned int newAddress)
{
    return ExchangeCommand(address, Payload(CMD_SET_DEVICE_ADDR).add(newAddress));
}

QUELT_COMMAND MF_GetDeviceAddr(unsigned int address, unsigned char *addressOut)
{
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_GET_DEVICE_ADDR), r);
    if (status == STATUS_OK && !r.copyTo(addressOut, 1))
        return ERR_FRAME;  // the reader sent no address
    return status;
}

QUELT_COMMAND MF_SetDeviceSNR(unsigned int address, const unsigned char *serial)
{
    return ExchangeCommand(address, Payload(CMD_SET_DEVICE_SNR).add(serial, 8));
}

QUELT_COMMAND MF_GetDeviceSNR(unsigned int address, unsigned char *serial)
{
    Reply r;
    int status = ExchangeCommand(address, Payload(CMD_GET_DEVICE_SNR), r);
    if (status == STATUS_OK)
        r.copyTo(serial, r.length);
    return status;
}

QUELT_COMMAND MF_SetRF_ON(unsigned int address)
{
    return ExchangeCommand(address, Payload(CMD_SET_RF).add(1));
}

QUELT_COMMAND MF_SetRF_OFF(unsigned int address)
{
    return ExchangeCommand(address, Payload(CMD_SET_RF).add(0));
}

QUELT_COMMAND MF_ControlLED(unsigned int address, unsigned int p1, unsigned int p2)
{
    return ExchangeCommand(address, Payload(CMD_CONTROL_LED).add(p1).add(p2));
}

QUELT_COMMAND MF_ControlBuzzer(unsigned int address, unsigned int p1)
{
    return ExchangeCommand(address, Payload(CMD_CONTROL_BUZZER).add(p1));
}

QUELT_COMMAND MF_DeviceReset(unsigned int address)
{
    return ExchangeCommand(address, Payload(CMD_DEVICE_RESET));
}
