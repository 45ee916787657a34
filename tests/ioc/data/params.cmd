# Drives the test port through the param commands, as a start-up script would.
epicsEnvSet PORT T1
testPortCreate $(PORT)
paramGet $(PORT) COUNT
paramSet $(PORT) COUNT 0x2A
paramGet $(PORT) COUNT
paramSet $(PORT) BIG -9007199254740993
paramGet $(PORT) BIG
paramSet $(PORT) BIG 0xFFFFFFFFFFFFFFFF
paramGet $(PORT) BIG
paramGet $(PORT) GAIN
paramSet $(PORT) GAIN 1e-7
paramGet $(PORT) GAIN
paramSet($(PORT), GAIN, 0.30000000000000004)
paramGet($(PORT), GAIN)
paramSet $(PORT) GAIN 100
paramGet $(PORT) GAIN
paramSet $(PORT) GAIN 1e22
paramGet $(PORT) GAIN
paramSet $(PORT) LABEL "two words"
paramGet $(PORT) LABEL
paramSet $(PORT) LABEL ""
paramGet $(PORT) LABEL
paramChoices $(PORT) MODE
# Set from another thread while the shell waits; then already there.
testPortSetLater $(PORT) 7 0.2
paramWait $(PORT) COUNT 7 30
paramGet $(PORT) COUNT
paramWait $(PORT) COUNT 7 0
paramGet $(PORT) CONNECTS
paramList $(PORT)
asynReport 1 $(PORT)
asynSetTraceMask $(PORT) 0 0x21
iocInit
