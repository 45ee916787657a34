# Run from the application's top: every command of the package's libraries
# (kxaravis's aravisConfig, kxasyn's paramGet, kxioctools's acquire and
# frameSave) and a record through its device support, beside base's records
# and commands.
on error break
dbLoadDatabase("dbd/siteioc.dbd")
siteioc_registerRecordDeviceDriver(pdbbase)
aravisConfig("SITE", "Fake_1", 0, 0, 0, 0)
dbLoadRecords("site.db", "P=SITE:,PORT=SITE")
iocInit
dbgf SITE:GAIN
paramGet SITE MODEL
frameSave SITE frame_{id}.tif
acquire SITE 1 20
frameSaveWait SITE
dbgf SITE:COUNTER
echo "siteioc: every command ran"
