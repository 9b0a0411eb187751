-- A database of the 4.0 layout, without a schema version record: only the tables and columns the
-- migrations touch, each row chosen to show a step. Loaded with the mysql client.
CREATE TABLE `HOST` (`hostId` varchar(255) NOT NULL, `type` varchar(30), `description` varchar(100),
  `notes` varchar(500), `hardwareAddress` varchar(17), `ipAddress` varchar(15),
  `inventoryNumber` varchar(30), `created` TIMESTAMP NULL, `lastSeen` TIMESTAMP NULL,
  `vemoHostKey` varchar(32), `oneTimePassword` varchar(32), `maxBandwidth` int,
  `depotLocalUrl` varchar(128), `depotRemoteUrl` varchar(255), `depotWebdavUrl` varchar(255),
  `repositoryLocalUrl` varchar(128), `repositoryRemoteUrl` varchar(255),
  `networkAddress` varchar(31), `isMasterDepot` bool, `masterDepotId` varchar(255),
  PRIMARY KEY (`hostId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `HOST` (`hostId`, `type`, `ipAddress`, `inventoryNumber`) VALUES
  ('c1.example.org', 'VemoClient', '192.168.1.10', 'inv-1'),
  ('depot.example.org', 'VemoConfigserver', '192.168.1.1', NULL);
CREATE TABLE `BOOT_CONFIGURATION` (`name` varchar(64) NOT NULL, PRIMARY KEY (`name`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `PRODUCT` (`productId` varchar(50) NOT NULL, `productVersion` varchar(32) NOT NULL,
  `packageVersion` varchar(16) NOT NULL, `type` varchar(32) NOT NULL, `name` varchar(128) NOT NULL,
  PRIMARY KEY (`productId`, `productVersion`, `packageVersion`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `PRODUCT` VALUES ('firefox', '100.0', '1', 'LocalbootProduct', 'Firefox');
CREATE TABLE `WINDOWS_SOFTWARE_ID_TO_PRODUCT` (`windowsSoftwareId` VARCHAR(100) NOT NULL,
  `productId` varchar(50) NOT NULL, PRIMARY KEY (`windowsSoftwareId`, `productId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `WINDOWS_SOFTWARE_ID_TO_PRODUCT` VALUES ('{FIREFOX}', 'firefox');
CREATE TABLE `PRODUCT_ON_DEPOT` (`productId` varchar(50) NOT NULL,
  `productVersion` varchar(32) NOT NULL, `packageVersion` varchar(16) NOT NULL,
  `depotId` varchar(50) NOT NULL, `productType` varchar(16) NOT NULL, `locked` bool,
  PRIMARY KEY (`productId`, `depotId`),
  FOREIGN KEY (`productId`, `productVersion`, `packageVersion`) REFERENCES `PRODUCT`
  (`productId`, `productVersion`, `packageVersion`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `PRODUCT_ON_DEPOT` VALUES ('firefox', '100.0', '1', 'depot.example.org',
  'LocalbootProduct', 0);
CREATE TABLE `PRODUCT_PROPERTY` (`productId` varchar(50) NOT NULL,
  `productVersion` varchar(32) NOT NULL, `packageVersion` varchar(16) NOT NULL,
  `propertyId` varchar(200) NOT NULL, `type` varchar(30) NOT NULL, `description` varchar(256),
  `multiValue` bool NOT NULL, `editable` bool NOT NULL,
  PRIMARY KEY (`productId`, `productVersion`, `packageVersion`, `propertyId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `PRODUCT_PROPERTY` VALUES ('firefox', '100.0', '1', 'lang', 'UnicodeProductProperty',
  'The language', 0, 1);
CREATE TABLE `PRODUCT_PROPERTY_VALUE` (`product_property_id` int NOT NULL AUTO_INCREMENT,
  `productId` varchar(50) NOT NULL, `productVersion` varchar(32) NOT NULL,
  `packageVersion` varchar(16) NOT NULL, `propertyId` varchar(200) NOT NULL, `value` text,
  `isDefault` bool, PRIMARY KEY (`product_property_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `PRODUCT_PROPERTY_VALUE` VALUES (1, 'firefox', '100.0', '1', 'lang', 'de', 1);
CREATE TABLE `OBJECT_TO_GROUP` (`object_to_group_id` int NOT NULL AUTO_INCREMENT,
  `groupType` varchar(30) NOT NULL, `groupId` varchar(100) NOT NULL,
  `objectId` varchar(255) NOT NULL, PRIMARY KEY (`object_to_group_id`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `OBJECT_TO_GROUP` VALUES (1, 'HostGroup', 'office', 'c1.example.org');
CREATE TABLE `SOFTWARE` (`name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL,
  `subVersion` varchar(100) NOT NULL, `language` varchar(10) NOT NULL,
  `architecture` varchar(3) NOT NULL, `windowsSoftwareId` varchar(100),
  `windowsDisplayName` varchar(100), `windowsDisplayVersion` varchar(100),
  `type` varchar(30) NOT NULL,
  PRIMARY KEY (`name`, `version`, `subVersion`, `language`, `architecture`))
  ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE` VALUES ('Firefox', '100.0', '', '', 'x86', '{FIREFOX}', 'Firefox', '100.0',
  'AuditSoftware');
CREATE TABLE `SOFTWARE_CONFIG` (`config_id` int NOT NULL AUTO_INCREMENT,
  `clientId` varchar(255) NOT NULL, `name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL,
  `subVersion` varchar(100) NOT NULL, `language` varchar(10) NOT NULL,
  `architecture` varchar(3) NOT NULL, `uninstallString` varchar(200), `binaryName` varchar(100),
  `firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `state` TINYINT NOT NULL,
  `usageFrequency` int NOT NULL DEFAULT -1, `lastUsed` TIMESTAMP NULL,
  `licenseKey` varchar(100), PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_CONFIG` (`config_id`, `clientId`, `name`, `version`, `subVersion`,
  `language`, `architecture`, `state`, `licenseKey`) VALUES
  (1, 'c1.example.org', 'Firefox', '100.0', '', '', 'x86', 1, 'FF-KEY');
-- A hardware device table whose ids need cleaning, and a host table with a short hostId.
CREATE TABLE `HARDWARE_DEVICE_NETWORK_CONTROLLER` (`hardware_id` int NOT NULL AUTO_INCREMENT,
  `name` varchar(100), `vendorId` varchar(4), `deviceId` varchar(4),
  PRIMARY KEY (`hardware_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_DEVICE_NETWORK_CONTROLLER` VALUES
  (1, 'pseudo', 'NDIS', '1234'), (2, 'empty', '', 'None'), (3, 'bad', 'XYZ1', '12G4'),
  (4, 'good', '8086', '10D3');
CREATE TABLE `HARDWARE_CONFIG_NETWORK_CONTROLLER` (`config_id` int NOT NULL AUTO_INCREMENT,
  `hostId` varchar(50) NOT NULL, `hardware_id` int NOT NULL,
  `firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `state` TINYINT NOT NULL,
  PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_CONFIG_NETWORK_CONTROLLER` (`hostId`, `hardware_id`, `state`) VALUES
  ('c1.example.org', 4, 1);
-- Licences: a contract id in capitals, a pool id with blanks and capitals, a licence id in
-- capitals, each with what refers to it; short licence keys.
CREATE TABLE `LICENSE_CONTRACT` (`licenseContractId` VARCHAR(100) NOT NULL,
  `type` varchar(30) NOT NULL, `description` varchar(100), `notes` varchar(1000),
  `partner` varchar(100), `conclusionDate` TIMESTAMP NULL DEFAULT NULL,
  `notificationDate` TIMESTAMP NULL DEFAULT NULL, `expirationDate` TIMESTAMP NULL DEFAULT NULL,
  PRIMARY KEY (`licenseContractId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_CONTRACT` (`licenseContractId`, `type`, `partner`) VALUES
  ('LC-Office', 'LicenseContract', 'Vendor');
CREATE TABLE `SOFTWARE_LICENSE` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licenseContractId` VARCHAR(100) NOT NULL, `type` varchar(30) NOT NULL,
  `boundToHost` varchar(255), `maxInstallations` int, `expirationDate` TIMESTAMP NULL DEFAULT NULL,
  PRIMARY KEY (`softwareLicenseId`), FOREIGN KEY (`licenseContractId`) REFERENCES
  `LICENSE_CONTRACT` (`licenseContractId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_LICENSE` VALUES ('SL-1', 'LC-Office', 'VolumeSoftwareLicense', NULL, 10,
  NULL);
CREATE TABLE `LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL, `type` varchar(30) NOT NULL,
  `description` varchar(200), PRIMARY KEY (`licensePoolId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_POOL` VALUES (' Pool-Office ', 'LicensePool', 'office licences');
CREATE TABLE `AUDIT_SOFTWARE_TO_LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL,
  `name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL,
  `subVersion` varchar(100) NOT NULL, `language` varchar(10) NOT NULL,
  `architecture` varchar(3) NOT NULL,
  PRIMARY KEY (`name`, `version`, `subVersion`, `language`, `architecture`),
  FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `AUDIT_SOFTWARE_TO_LICENSE_POOL` VALUES (' Pool-Office ', 'Firefox', '100.0', '', '',
  'x86');
CREATE TABLE `PRODUCT_ID_TO_LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL,
  `productId` VARCHAR(50) NOT NULL, PRIMARY KEY (`licensePoolId`, `productId`),
  FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `PRODUCT_ID_TO_LICENSE_POOL` VALUES (' Pool-Office ', 'firefox');
CREATE TABLE `SOFTWARE_LICENSE_TO_LICENSE_POOL` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL, `licenseKey` VARCHAR(100),
  PRIMARY KEY (`softwareLicenseId`, `licensePoolId`),
  FOREIGN KEY (`softwareLicenseId`) REFERENCES `SOFTWARE_LICENSE` (`softwareLicenseId`),
  FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('SL-1', ' Pool-Office ', 'VOLUME-KEY');
CREATE TABLE `LICENSE_ON_CLIENT` (`license_on_client_id` int NOT NULL AUTO_INCREMENT,
  `softwareLicenseId` VARCHAR(100) NOT NULL, `licensePoolId` VARCHAR(100) NOT NULL,
  `clientId` varchar(255), `licenseKey` VARCHAR(100), `notes` VARCHAR(1024),
  PRIMARY KEY (`license_on_client_id`),
  FOREIGN KEY (`softwareLicenseId`, `licensePoolId`) REFERENCES
  `SOFTWARE_LICENSE_TO_LICENSE_POOL` (`softwareLicenseId`, `licensePoolId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_ON_CLIENT` VALUES (1, 'SL-1', ' Pool-Office ', 'c1.example.org',
  'CLIENT-KEY', 'in use');
