# A tiny JQQ instrument at address 3 on stdin/stdout, for socat EXEC: the identity
# request gets a legacy serial number, 99 the unknown-command reply, 98 a refusal with
# error 5, 96 silence, anything else its payload back under command + 1000.
import os


def xor(data):
    result = 0
    for byte in data:
        result ^= byte
    return result


def frame(cmd, status, error, payload):
    header = b"BRNO" + cmd.to_bytes(2, "little") + (len(payload) + 1).to_bytes(2, "little")
    header += status.to_bytes(2, "little") + bytes([error])
    return header + bytes([xor(header)]) + payload + bytes([xor(payload)])


ME = 3
buffer = b""
while True:
    data = os.read(0, 65536)
    if not data:
        break
    buffer += data
    replies = []
    while True:
        start = buffer.find(b"BRNO")
        if start < 0:
            buffer = buffer[-3:]
            break
        buffer = buffer[start:]
        if len(buffer) < 12:
            break
        if xor(buffer[:11]) != buffer[11]:
            buffer = buffer[1:]
            continue
        cmd = int.from_bytes(buffer[4:6], "little")
        length = int.from_bytes(buffer[6:8], "little")
        status = int.from_bytes(buffer[8:10], "little")
        if len(buffer) < 12 + length:
            break
        payload = buffer[12:11 + length]
        buffer = buffer[12 + length:]
        if status & 0x7F not in (0, ME):
            continue
        back = ME << 7
        if cmd == 8007:
            replies.append(frame(9007, back, 0, b"SN0042"))
        elif cmd == 99:
            replies.append(frame(12290, back, 0, (99).to_bytes(2, "little")))
        elif cmd == 98:
            replies.append(frame(1098, back, 5, b""))
        elif cmd != 96:
            replies.append(frame((cmd + 1000) & 0xFFFF, back, 0, payload))
    if replies:
        os.write(1, b"".join(replies))
