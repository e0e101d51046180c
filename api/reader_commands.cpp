// Reader management: each command is its payload, one exchange and its copy-out.
#include "api/command.h"
#include "protocol/commands.h"

using namespace quelt;

namespace {

constexpr unsigned kSerialNumberSize = 8;

}  // namespace

QUELT_COMMAND quelt_get_device_ver(quelt_link *link, unsigned int address, char *text)
{
    if (AnyNull(link, text))
        return ERR_PARAM;
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_GET_DEVICE_VER), r);
    if (status == STATUS_OK) {
        r.copyTo(reinterpret_cast<unsigned char *>(text), r.length);
        text[r.length] = '\0';
    }
    return status;
}

QUELT_COMMAND quelt_set_wiegand_mode(quelt_link *link, unsigned int address, unsigned int p1, unsigned int p2)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_SET_WIEGAND_MODE).add(p1).add(p2));
}

QUELT_COMMAND quelt_set_device_baud(quelt_link *link, unsigned int address, unsigned int selector)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_SET_DEVICE_BAUD).add(selector));
}

QUELT_COMMAND quelt_set_device_addr(quelt_link *link, unsigned int address, unsigned int newAddress)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_SET_DEVICE_ADDR).add(newAddress));
}

QUELT_COMMAND quelt_get_device_addr(quelt_link *link, unsigned int address, unsigned char *addressOut)
{
    if (AnyNull(link, addressOut))
        return ERR_PARAM;
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_GET_DEVICE_ADDR), r);
    if (status == STATUS_OK && !r.copyTo(addressOut, 1))
        return ERR_FRAME;  // the reader sent no address
    return status;
}

QUELT_COMMAND quelt_set_device_snr(quelt_link *link, unsigned int address, const unsigned char *serial)
{
    if (AnyNull(link, serial))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_SET_DEVICE_SNR).add(serial, kSerialNumberSize));
}

QUELT_COMMAND quelt_get_device_snr(quelt_link *link, unsigned int address, unsigned char *serial)
{
    if (AnyNull(link, serial))
        return ERR_PARAM;
    Reply r;
    int status = ExchangeCommand(link, address, Payload(CMD_GET_DEVICE_SNR), r);
    if (status == STATUS_OK)
        r.copyTo(serial, r.length);
    return status;
}

QUELT_COMMAND quelt_set_rf_on(quelt_link *link, unsigned int address)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_SET_RF).add(1));
}

QUELT_COMMAND quelt_set_rf_off(quelt_link *link, unsigned int address)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_SET_RF).add(0));
}

QUELT_COMMAND quelt_control_led(quelt_link *link, unsigned int address, unsigned int p1, unsigned int p2)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_CONTROL_LED).add(p1).add(p2));
}

QUELT_COMMAND quelt_control_buzzer(quelt_link *link, unsigned int address, unsigned int p1)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_CONTROL_BUZZER).add(p1));
}

QUELT_COMMAND quelt_device_reset(quelt_link *link, unsigned int address)
{
    if (AnyNull(link))
        return ERR_PARAM;
    return ExchangeCommand(link, address, Payload(CMD_DEVICE_RESET));
}
