# Rows wixl cannot write or writes differently (see build-package.sh).
UPDATE `Registry` SET `Value`='#%%ProgramData%\Velmora' WHERE `Registry`='RegExpand'
UPDATE `Registry` SET `Value`='#x01020A0B' WHERE `Registry`='RegBinary'
UPDATE `CustomAction` SET `Type`=51 WHERE `Action`='SetXProp'
UPDATE `InstallExecuteSequence` SET `Sequence`=1001 WHERE `Action`='SetXProp'
INSERT INTO `CustomAction` (`Action`,`Type`,`Source`,`Target`) VALUES ('SetDataDir',35,'DataDir','[INSTALLDIR]userdata')
INSERT INTO `InstallExecuteSequence` (`Action`,`Sequence`) VALUES ('SetDataDir',1002)
DELETE FROM `CreateFolder` WHERE `Directory_`='INSTALLDIR' AND `Component_`='Config'
INSERT INTO `CreateFolder` (`Directory_`,`Component_`) VALUES ('CacheDir','Config')
INSERT INTO `CreateFolder` (`Directory_`,`Component_`) VALUES ('DataDir','Config')
INSERT INTO `RemoveFile` (`FileKey`,`Component_`,`FileName`,`DirProperty`,`InstallMode`) VALUES ('RemoveLogs','Logs','*.log','INSTALLDIR',2)
UPDATE `Component` SET `Condition`='MYPROP <> "skip"' WHERE `Component`='Logs'
CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL, `Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)
INSERT INTO `Condition` (`Feature_`,`Level`,`Condition`) VALUES ('Extras',1,'INSTALLEXTRAS')
INSERT INTO `Condition` (`Feature_`,`Level`,`Condition`) VALUES ('Documentation',0,'NODOCS')
CREATE TABLE `IniFile` (`IniFile` CHAR(72) NOT NULL, `FileName` CHAR(255) NOT NULL LOCALIZABLE, `DirProperty` CHAR(72), `Section` CHAR(96) NOT NULL LOCALIZABLE, `Key` CHAR(128) NOT NULL LOCALIZABLE, `Value` CHAR(255) NOT NULL LOCALIZABLE, `Action` SHORT NOT NULL, `Component_` CHAR(72) NOT NULL PRIMARY KEY `IniFile`)
INSERT INTO `IniFile` (`IniFile`,`FileName`,`DirProperty`,`Section`,`Key`,`Value`,`Action`,`Component_`) VALUES ('IniPath','velmora.ini','INSTALLDIR','Paths','Install','[INSTALLDIR]',0,'Config')
INSERT INTO `IniFile` (`IniFile`,`FileName`,`DirProperty`,`Section`,`Key`,`Value`,`Action`,`Component_`) VALUES ('IniMode','velmora.ini','INSTALLDIR','Settings','Mode','[XPROP]',0,'Config')
INSERT INTO `IniFile` (`IniFile`,`FileName`,`DirProperty`,`Section`,`Key`,`Value`,`Action`,`Component_`) VALUES ('IniPlugin','velmora.ini','INSTALLDIR','Settings','Plugins','core',3,'Config')
INSERT INTO `IniFile` (`IniFile`,`FileName`,`Section`,`Key`,`Value`,`Action`,`Component_`) VALUES ('IniWin','velmora.ini','Velmora','Version','[ProductVersion]',0,'Config')
CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)
INSERT INTO `Environment` (`Environment`,`Name`,`Value`,`Component_`) VALUES ('EnvHome','*=-VELMORA_HOME','[INSTALLDIR]','Config')
INSERT INTO `Environment` (`Environment`,`Name`,`Value`,`Component_`) VALUES ('EnvPath','*=-PATH','[~];[INSTALLDIR]','Config')
INSERT INTO `Environment` (`Environment`,`Name`,`Value`,`Component_`) VALUES ('EnvUser','=-VELMORA_USER','[LogonUser]','Config')
# wixl leaves the INI and environment actions out of the sequence.
INSERT INTO `InstallExecuteSequence` (`Action`,`Sequence`) VALUES ('RemoveIniValues',3100)
INSERT INTO `InstallExecuteSequence` (`Action`,`Sequence`) VALUES ('RemoveEnvironmentStrings',3300)
INSERT INTO `InstallExecuteSequence` (`Action`,`Sequence`) VALUES ('WriteIniValues',5100)
INSERT INTO `InstallExecuteSequence` (`Action`,`Sequence`) VALUES ('WriteEnvironmentStrings',5200)
