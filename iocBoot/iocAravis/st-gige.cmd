# A GigE Vision camera: the stream settings, camera features bound by name, a
# short acquisition and one frame saved.
#   CAMERA  the camera as aravis names it ("<vendor>-<serial>", or its IP address);
#           by default the simulated GigE Vision camera of aravis-tools
#   OUT     the directory for the frame files (made if its parent exists)
# Run it inside a private network namespace with the simulated camera (README).
epicsEnvSet("CAMERA", "$(CAMERA=Aravis-Fake-GV01)")
epicsEnvSet("OUT", "$(OUT=out)")

aravisConfig("GIGE", "$(CAMERA)", 1, 0, 0, 0)

# GigE Vision stream settings. The driver applies them to each stream it makes:
# at every stop of acquisition and at a reconnect, so the reset below makes the
# stream again with them.
#   ARAVIS_PKT_RESEND       1: ask the camera to resend lost packets, 0: never
#   ARAVIS_PKT_TIMEOUT      microseconds to wait for a missing packet
#   ARAVIS_FRAME_RETENTION  microseconds an incomplete frame is kept
paramSet GIGE ARAVIS_PKT_RESEND 1
paramSet GIGE ARAVIS_PKT_TIMEOUT 40000
paramSet GIGE ARAVIS_FRAME_RETENTION 200000
paramSet GIGE ARAVIS_RESET 1
iocInit

# Any camera feature is a parameter named GC_<type>_<node>: S string, I integer,
# D float, E enumeration, B boolean, C command. The first user creates it.
paramGet GIGE GC_S_DeviceVendorName
paramGet GIGE GC_S_DeviceModelName
paramGet GIGE GC_I_SensorWidth
paramChoices GIGE GC_E_PixelFormat
paramSet GIGE GC_D_AcquisitionFrameRate 50
paramGet GIGE GC_D_AcquisitionFrameRate
paramGet GIGE GC_D_ExposureTimeAbs

# The standard detector parameters follow the SFNC features (Width, Height ...).
paramSet GIGE SIZE_X 640
paramSet GIGE SIZE_Y 480
asynReport 1 GIGE

frameSave GIGE $(OUT)/GIGE_{id}.png
acquire GIGE 10
frameSaveWait GIGE

# Stream and packet statistics of the acquisition.
paramGet GIGE ARAVIS_COMPLETED
paramGet GIGE ARAVIS_FAILURES
paramGet GIGE ARAVIS_UNDERRUNS
paramGet GIGE ARAVIS_MISSING_PKTS
paramGet GIGE ARAVIS_RESENT_PKTS
