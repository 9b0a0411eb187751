-- A database of the 3.4 layout (software by its Windows id, audit columns with their old names,
-- licence tables without types), without a schema version record: only the tables and columns
-- the migrations touch, each row chosen to show a step. Loaded with the mysql client.
CREATE TABLE `HOST` (`hostId` varchar(50) NOT NULL, `type` varchar(20), `description` varchar(100),
  `notes` varchar(500), `hardwareAddress` varchar(17),
  `lastSeen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (`hostId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
-- "None" texts of the old writer stand for nothing.
INSERT INTO `HOST` (`hostId`, `type`, `description`, `notes`, `hardwareAddress`) VALUES
  ('c1.example.org', 'VEMO_CLIENT', 'None', 'desk', 'None'),
  ('c2.example.org', 'VEMO_CLIENT', 'lab', 'None', '00:11:22:33:44:55');
CREATE TABLE `SOFTWARE` (`softwareId` varchar(100) NOT NULL, `displayName` varchar(100),
  `displayVersion` varchar(100), `uninstallString` varchar(200), `binaryName` varchar(100),
  PRIMARY KEY (`softwareId`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE` VALUES ('{EDITOR}', 'Editor', '7.1', 'un.exe', 'ed.exe'),
  ('{EDITOR-OLD}', 'Editor', '7.1', NULL, NULL), ('{TOOL}', NULL, NULL, NULL, NULL);
CREATE TABLE `SOFTWARE_CONFIG` (`config_id` int NOT NULL AUTO_INCREMENT,
  `hostId` varchar(50) NOT NULL, `softwareId` varchar(100) NOT NULL,
  `audit_firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `audit_lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `audit_state` TINYINT NOT NULL,
  `usageFrequency` int NOT NULL DEFAULT -1, `lastUsed` TIMESTAMP NULL,
  PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
-- The second row's software was skipped as a duplicate: the row goes with it.
INSERT INTO `SOFTWARE_CONFIG` (`config_id`, `hostId`, `softwareId`, `audit_state`) VALUES
  (1, 'c1.example.org', '{EDITOR}', 1), (2, 'c1.example.org', '{EDITOR-OLD}', 1),
  (3, 'c2.example.org', '{TOOL}', 0);
CREATE TABLE `HARDWARE_DEVICE_PCI_DEVICE` (`hardware_id` int NOT NULL AUTO_INCREMENT,
  `name` varchar(100), `vendorId` varchar(10), `deviceId` varchar(10),
  `subsystemVendorId` varchar(10), `subsystemDeviceId` varchar(10), PRIMARY KEY (`hardware_id`))
  ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_DEVICE_PCI_DEVICE` VALUES (1, 'nic', '8086', '10D3', '8086', 'A01F'),
  (2, 'vpn', 'PPTP', 'None', '', '0x12'), (3, 'odd', '80861', 'zz', '1AF4', '1100');
CREATE TABLE `HARDWARE_CONFIG_PCI_DEVICE` (`config_id` int NOT NULL AUTO_INCREMENT,
  `hostId` varchar(50) NOT NULL, `hardware_id` int NOT NULL,
  `audit_firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `audit_lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `audit_state` TINYINT NOT NULL,
  PRIMARY KEY (`config_id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8;
INSERT INTO `HARDWARE_CONFIG_PCI_DEVICE` (`hostId`, `hardware_id`, `audit_state`) VALUES
  ('c1.example.org', 1, 1);
-- The product tables as 4.0 has them.
CREATE TABLE `PRODUCT` (`productId` varchar(50) NOT NULL, `productVersion` varchar(32) NOT NULL,
  `packageVersion` varchar(16) NOT NULL, `type` varchar(32) NOT NULL, `name` varchar(128) NOT NULL,
  PRIMARY KEY (`productId`, `productVersion`, `packageVersion`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `WINDOWS_SOFTWARE_ID_TO_PRODUCT` (`windowsSoftwareId` VARCHAR(100) NOT NULL,
  `productId` varchar(50) NOT NULL, PRIMARY KEY (`windowsSoftwareId`, `productId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `PRODUCT_PROPERTY` (`productId` varchar(50) NOT NULL,
  `productVersion` varchar(32) NOT NULL, `packageVersion` varchar(16) NOT NULL,
  `propertyId` varchar(200) NOT NULL, `type` varchar(30) NOT NULL, `description` varchar(256),
  `multiValue` bool NOT NULL, `editable` bool NOT NULL,
  PRIMARY KEY (`productId`, `productVersion`, `packageVersion`, `propertyId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `PRODUCT_PROPERTY_VALUE` (`product_property_id` int NOT NULL AUTO_INCREMENT,
  `productId` varchar(50) NOT NULL, `productVersion` varchar(32) NOT NULL,
  `packageVersion` varchar(16) NOT NULL, `propertyId` varchar(200) NOT NULL, `value` text,
  `isDefault` bool, PRIMARY KEY (`product_property_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `OBJECT_TO_GROUP` (`object_to_group_id` int NOT NULL AUTO_INCREMENT,
  `groupType` varchar(30) NOT NULL, `groupId` varchar(100) NOT NULL,
  `objectId` varchar(255) NOT NULL, PRIMARY KEY (`object_to_group_id`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
-- The licence tables of 3.4, with a contract id in capitals.
CREATE TABLE `LICENSE_CONTRACT` (`licenseContractId` VARCHAR(100) NOT NULL,
  `partner` varchar(100), `notes` varchar(1000), `conclusionDate` TIMESTAMP NULL,
  `notificationDate` TIMESTAMP NULL, `expirationDate` TIMESTAMP NULL,
  PRIMARY KEY (`licenseContractId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_CONTRACT` (`licenseContractId`, `partner`) VALUES ('LC-34', 'Vendor');
CREATE TABLE `SOFTWARE_LICENSE` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licenseContractId` VARCHAR(100) NOT NULL, `licenseType` varchar(30),
  `boundToHost` varchar(50), `maxInstallations` int,
  `expirationDate` TIMESTAMP NOT NULL DEFAULT '2030-01-01 00:00:00',
  PRIMARY KEY (`softwareLicenseId`), FOREIGN KEY (`licenseContractId`) REFERENCES
  `LICENSE_CONTRACT` (`licenseContractId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_LICENSE` (`softwareLicenseId`, `licenseContractId`, `licenseType`,
  `maxInstallations`) VALUES ('sl-volume', 'LC-34', 'VOLUME', 5),
  ('sl-concurrent', 'LC-34', 'CONCURRENT', 2);
CREATE TABLE `LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL, `description` varchar(200),
  PRIMARY KEY (`licensePoolId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_POOL` VALUES ('editors', 'editors');
CREATE TABLE `SOFTWARE_LICENSE_TO_LICENSE_POOL` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL, `licenseKey` VARCHAR(100),
  PRIMARY KEY (`softwareLicenseId`, `licensePoolId`),
  FOREIGN KEY (`softwareLicenseId`) REFERENCES `SOFTWARE_LICENSE` (`softwareLicenseId`),
  FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('sl-volume', 'editors', 'VOL-KEY');
CREATE TABLE `PRODUCT_ID_TO_LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT NULL,
  `productId` VARCHAR(50) NOT NULL, PRIMARY KEY (`licensePoolId`, `productId`))
  ENGINE=InnoDB DEFAULT CHARSET=utf8;
CREATE TABLE `LICENSE_USED_BY_HOST` (`softwareLicenseId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL, `hostId` varchar(50), `licenseKey` VARCHAR(100),
  `notes` VARCHAR(1024)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `LICENSE_USED_BY_HOST` VALUES ('sl-volume', 'editors', 'c2.example.org', NULL, NULL);
CREATE TABLE `WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL` (`windowsSoftwareId` VARCHAR(100) NOT NULL,
  `licensePoolId` VARCHAR(100) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8;
INSERT INTO `WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL` VALUES ('{EDITOR}', 'editors');
