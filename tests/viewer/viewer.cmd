# The example IOC's camera, records and image channel, for the viewer's tests:
# Fake_1 streaming continuously once the test says so.
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
imageArrayConfig("IMAGE1", 2, "ARV1")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")
dbLoadRecords("$(DB)/kxDetector.template", "P=KX:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=KX:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxAravis.template", "P=KX:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxImage.template", "P=KX:,R=image1:,PORT=IMAGE1,TYPE=Int8,FTVL=UCHAR,NELM=4194304")
pvaImageConfig("ARV1", "KX:Pva1:Image")
iocInit
