# An IOC acquiring from the in-process simulated camera: single, multiple and
# continuous images through the shell, then the report.
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
iocInit
paramSet ARV1 IMAGE_MODE 0
paramSet ARV1 ACQUIRE 1
paramWait ARV1 ACQUIRE 0 5
paramGet ARV1 NUM_IMAGES_COUNTER
paramSet ARV1 IMAGE_MODE 1
paramSet ARV1 NUM_IMAGES 3
paramSet ARV1 ACQUIRE 1
paramWait ARV1 ACQUIRE 0 5
paramGet ARV1 ARRAY_COUNTER
paramSet ARV1 IMAGE_MODE 2
paramSet ARV1 ACQUIRE 1
paramWait ARV1 STATUS 1 5
paramSet ARV1 ACQUIRE 0
paramWait ARV1 STATUS 0 5
paramGet ARV1 SDK_VERSION
asynReport 1 ARV1
