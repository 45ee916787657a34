# Example IOC: one camera on port ARV1, a short acquisition, one frame saved as
# PNG and as TIFF, and the stream statistics.
#   CAMERA  the camera to open; by default aravis's in-process simulated camera
#   OUT     the directory for the frame files (made if its parent exists)
epicsEnvSet("CAMERA", "$(CAMERA=Fake_1)")
epicsEnvSet("OUT", "$(OUT=out)")

# Port ARV1: register cache on, no frame memory limit, default priority and stack.
aravisConfig("ARV1", "$(CAMERA)", 1, 0, 0, 0)
# ARV1's frames as NTNDArray on the pvAccess channel KX:Pva1:Image (P may be set
# in the environment); every record is a pvAccess channel too.
pvaImageConfig("ARV1", "$(P=KX:)Pva1:Image")
iocInit

# Which camera this is. The first parameter a client names also binds the
# standard parameters to the camera's features, so the report shows them.
paramGet ARV1 MANUFACTURER
paramGet ARV1 MODEL
asynReport 1 ARV1

# The first frame of the acquisition, once in each format; {id} is its unique id.
frameSave ARV1 $(OUT)/ARV1_{id}.png
frameSave ARV1 $(OUT)/ARV1_{id}.tif

# Five frames in multiple image mode, then the files complete on disk.
acquire ARV1 5
frameSaveWait ARV1

# Buffers the stream completed, lost and could not fill for want of a free one.
paramGet ARV1 ARAVIS_COMPLETED
paramGet ARV1 ARAVIS_FAILURES
paramGet ARV1 ARAVIS_UNDERRUNS

# Frames the image channel sent to pvAccess clients.
pvaImageReport
