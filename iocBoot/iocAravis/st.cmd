# Example IOC: one camera on port ARV1, a short acquisition, one frame saved as
# PNG and as TIFF, the five frames captured into one HDF5 file, the beam's
# centroid, and the stream statistics.
#   CAMERA  the camera to open; by default aravis's in-process simulated camera
#   OUT     the directory for the frame files (made if its parent exists)
#   IMAGE_TYPE, IMAGE_FTVL  the image waveform's interface and element type
#           (Int16, USHORT by default; see below)
epicsEnvSet("CAMERA", "$(CAMERA=Fake_1)")
epicsEnvSet("OUT", "$(OUT=out)")

# Port ARV1: register cache on, no frame memory limit, default priority and stack.
aravisConfig("ARV1", "$(CAMERA)", 1, 0, 0, 0)
# Port IMAGE1 shows ARV1's frames as arrays (a queue of 2 frames), for the
# image waveform that viewers read over Channel Access.
imageArrayConfig("IMAGE1", 2, "ARV1")
# It does little with a frame (no copy): it runs on ARV1's polling thread
# (blocking callbacks), which spares a thread's wake-up and a hand-over a frame
# and keeps the camera's rate. A consumer that may take long (a file, ROI1,
# STATS1) keeps a thread of its own.
paramSet IMAGE1 BLOCKING_CALLBACKS 1
# Port ROI1: a region of ARV1's frames (the whole frame until its records say
# otherwise); STATS1: the beam's numbers on ROI1's frames (queues of 10 frames).
roiConfig("ROI1", 10, "ARV1")
statsConfig("STATS1", 10, "ROI1")
# Port FILE1 writes ARV1's frames to files under the control of its records
# (a queue of 20 frames between the camera and the disk).
fileConfig("FILE1", 20, "ARV1")

# The driver's records, KX:cam1:... and KX:image1:... (P, R and DB may be set
# in the environment). The image waveform holds up to 2048 x 2048 pixels of up
# to 16 bits (Mono8 to Mono16 intact), so Channel Access must carry arrays of
# that size (clients need the same). Its type should follow the frames it
# carries: Channel Access has no unsigned 16-bit type and sends USHORT elements
# as 32-bit integers, so a camera of 8-bit frames is better served by
# IMAGE_TYPE=Int8 IMAGE_FTVL=UCHAR (one byte a pixel on the wire, not four).
epicsEnvSet("P", "$(P=KX:)")
epicsEnvSet("R", "$(R=cam1:)")
epicsEnvSet("DB", "$(DB=../../db)")
# Templates include others from the same directory.
epicsEnvSet("EPICS_DB_INCLUDE_PATH", ".:$(DB)")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "$(EPICS_CA_MAX_ARRAY_BYTES=8500000)")
dbLoadRecords("$(DB)/kxDetector.template", "P=$(P),R=$(R),PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=$(P),R=$(R),PORT=ARV1")
dbLoadRecords("$(DB)/kxAravis.template", "P=$(P),R=$(R),PORT=ARV1")
dbLoadRecords("$(DB)/kxImage.template", "P=$(P),R=image1:,PORT=IMAGE1,TYPE=$(IMAGE_TYPE=Int16),FTVL=$(IMAGE_FTVL=USHORT),NELM=4194304")
dbLoadRecords("$(DB)/kxROI.template", "P=$(P),R=roi1:,PORT=ROI1")
dbLoadRecords("$(DB)/kxStats.template", "P=$(P),R=stats1:,PORT=STATS1")
dbLoadRecords("$(DB)/kxFile.template", "P=$(P),R=file1:,PORT=FILE1")
dbLoadRecords("$(DB)/kxConsumer.template", "P=$(P),R=file1:,PORT=FILE1")
# Any other camera feature: one line per feature and type letter.
dbLoadRecords("$(DB)/kxFeatureS.template", "P=$(P),R=$(R),PORT=ARV1,FEATURE=DeviceVendorName")
dbLoadRecords("$(DB)/kxFeatureI.template", "P=$(P),R=$(R),PORT=ARV1,FEATURE=SensorWidth")
# The camera's user sets, where it has them (Fake_1 has none: the line says so).
aravisLoadRecordsIf ARV1 "UserSetSelector UserSetLoad UserSetSave UserSetDefault" "$(DB)/kxUserSet.template" "P=$(P),R=$(R),PORT=ARV1"
# Every record is also a pvAccess channel of its name; ARV1's frames go out as
# NTNDArray on the pvAccess channel KX:Pva1:Image, whose port PVA1 has the
# records every frame consumer has (KX:Pva1:...).
pvaImageConfig("ARV1", "$(P)Pva1:Image", "", "", "PVA1")
# The channel only hands each frame to pvAccess (which never waits for a
# client): on the polling thread too.
paramSet PVA1 BLOCKING_CALLBACKS 1
dbLoadRecords("$(DB)/kxConsumer.template", "P=$(P),R=Pva1:,PORT=PVA1")
# Access security: reads for all; writes only by the users, from the hosts,
# that kx.acf names (edit it, or name them here). Without it any client may
# write every setting; the read-back records refuse puts either way.
#asSetSubstitutions("WRITER=$(USER=operator),CONSOLE=localhost")
#asSetFilename("$(PWD)/kx.acf")
iocInit

# Settings saved with aravisSaveFeatures, restored at every start:
#aravisLoadFeatures ARV1 /data/cam1.txt

# Which camera this is. The first parameter a client names also binds the
# standard parameters to the camera's features, so the report shows them.
paramGet ARV1 MANUFACTURER
paramGet ARV1 MODEL
asynReport 1 ARV1

# The first frame of the acquisition, once in each format; {id} is its unique id.
frameSave ARV1 $(OUT)/ARV1_{id}.png
frameSave ARV1 $(OUT)/ARV1_{id}.tif

# The same five frames into one HDF5 file, armed through the records as a
# client does it with caput (README: "Frames to files").
dbpf $(P)file1:FilePath "$(OUT)"
dbpf $(P)file1:FileName "ARV1"
dbpf $(P)file1:FileTemplate "%s%s_%3.3d.h5"
dbpf $(P)file1:FileFormat "HDF5"
dbpf $(P)file1:FileWriteMode "Stream"
dbpf $(P)file1:NumCapture 5
dbpf $(P)file1:Capture 1

# Five frames in multiple image mode, then the files complete on disk.
acquire ARV1 5
frameSaveWait ARV1
fileCaptureWait FILE1

# The beam's centroid on the last of the five frames (camonitor
# KX:stats1:CentroidX_RBV KX:stats1:CentroidY_RBV follows it frame by frame).
paramWait STATS1 ARRAY_COUNTER 5 10
paramGet STATS1 CENTROID_X
paramGet STATS1 CENTROID_Y

# Buffers the stream completed, lost and could not fill for want of a free one
# (the simulated camera's stream also counts its ticks while idle before the
# start as underruns; a real camera sends nothing then).
paramGet ARV1 ARAVIS_COMPLETED
paramGet ARV1 ARAVIS_FAILURES
paramGet ARV1 ARAVIS_UNDERRUNS

# Frames the image channel sent to pvAccess clients.
pvaImageReport
