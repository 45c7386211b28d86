"""A Modbus unit for the protocol tests: one datastore served as RTU frames over TCP
on the first port and as Modbus TCP on the second.

Unit 1 holds registers 0..99, register i starting at 1000 + i; reading past them is
refused with "illegal data address". Register 99 clamps what is written to 500, as a
controller with a limit does. Any other unit is silent on the RTU side; the Modbus TCP
side serves the datastore to every unit id, as a plain Modbus TCP server does.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.pdu import ModbusResponse
from pymodbus.register_write_message import WriteSingleRegisterResponse
from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

CLAMPED, LIMIT = 99, 500

unit = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]), zero_mode=True)
context = ModbusServerContext(slaves={1: unit}, single=False)
tcp_context = ModbusServerContext(slaves=unit, single=True)


def clamp(response: ModbusResponse):
    if isinstance(response, WriteSingleRegisterResponse) and response.address == CLAMPED and response.value > LIMIT:
        unit.setValues(6, CLAMPED, [LIMIT])
        response.value = LIMIT
    return response, False


async def serve(rtu_port: int, tcp_port: int) -> None:
    servers = []
    for port, framer, served in ((rtu_port, ModbusRtuFramer, context), (tcp_port, ModbusSocketFramer, tcp_context)):
        servers.append(await StartAsyncTcpServer(context=served, address=("127.0.0.1", port), framer=framer,
                                                 allow_reuse_address=True, ignore_missing_slaves=True,
                                                 response_manipulator=clamp, defer_start=True))
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(int(sys.argv[1]), int(sys.argv[2])))
